/*
 * Appends one JSON line per call to the file chosen at construction, stamped with the time and
 * flushed at once. A mutex keeps concurrent lines whole.
 */
#include "common/Recorder.h"

#include <chrono>

Recorder::Recorder(const std::string& path)
{
    if (path.empty())
        return;
    if (path == "-") {
        m_file = stdout;
        return;
    }
    m_file = std::fopen(path.c_str(), "a");
    // Standard output is never closed. A failed open leaves recording off.
    m_ownsFile = m_file != nullptr;
    if (!m_file)
        std::fprintf(stderr, "vantrel-site: cannot open record file %s\n", path.c_str());
}

Recorder::~Recorder()
{
    if (m_ownsFile)
        std::fclose(m_file);
}

void Recorder::record(nlohmann::json line)
{
    if (!m_file)
        return;
    using namespace std::chrono;
    line["time"] = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::fflush(m_file);
}
