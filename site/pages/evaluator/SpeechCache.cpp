/*
 * Keeps a short FIFO of texts to be spoken, at most kEntries, each under an id, in a deque guarded
 * by one mutex. add gives each new text an id and hands back the existing id for a repeated text.
 * keep stores a text under an id made elsewhere. audio renders a text to WAV on its first request
 * and stores the result on the entry, so later requests are served from memory. render runs the
 * speech program as a child process: it writes the text to the child's standard input and collects
 * standard output, within a time limit and a size limit.
 */
#include "pages/evaluator/SpeechCache.h"

#include "common/Log.h"
#include "pairing/Pairing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

// Passed to posix_spawnp so that the child runs with this process's environment.
extern char** environ;

namespace {

// Output beyond this many bytes fails the render and kills the child.
constexpr size_t kMaxWavBytes = 8 * 1024 * 1024;
// Measured from just after spawning, over all writing and reading together.
constexpr auto kRenderDeadline = std::chrono::seconds(10);

} // namespace

std::string SpeechCache::add(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    // A repeated text returns its existing id, so it shares one entry and one rendered WAV. Its
    // place in the eviction order is not refreshed.
    for (const Entry& e : m_entries)
        if (e.text == text)
            return e.id;
    // When the cache is full, the oldest entry is dropped, whether or not its audio was ever
    // fetched.
    if (m_entries.size() >= kEntries)
        m_entries.pop_front();
    m_entries.push_back({Pairing::newToken().substr(0, kIdLength), text, std::nullopt});
    return m_entries.back().id;
}

void SpeechCache::keep(const std::string& id, const std::string& text)
{
    // Only ids of exactly kIdLength hex digits are stored. Anything else is dropped without a
    // word.
    if (id.size() != kIdLength || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return;
    std::lock_guard lock(m_mutex);
    // An id that is already kept keeps its first text; this call does not replace it.
    for (const Entry& e : m_entries)
        if (e.id == id)
            return;
    if (m_entries.size() >= kEntries)
        m_entries.pop_front();
    m_entries.push_back({id, text, std::nullopt});
}

std::optional<std::string> SpeechCache::audio(const std::string& id)
{
    // The text is copied while the lock is held, and rendering happens after the lock is released,
    // so other callers are not held up for the seconds a render may take.
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries) {
            if (e.id == id) {
                if (e.wav)
                    return e.wav;
                text = e.text;
                break;
            }
        }
    }
    // An unknown id, or an entry whose text is empty, gives nothing and starts no child.
    if (text.empty())
        return std::nullopt;
    std::optional<std::string> wav = render(m_program, text);
    if (!wav)
        return std::nullopt;
    // The WAV is stored on the entry only if that id is still present. If the entry was evicted
    // while rendering, the audio is still returned but not cached.
    std::lock_guard lock(m_mutex);
    for (Entry& e : m_entries)
        if (e.id == id)
            e.wav = wav;
    return wav;
}

std::optional<std::string> SpeechCache::render(const std::string& program, const std::string& text)
{
    int in[2], out[2];
    // O_CLOEXEC keeps these pipes out of the child except for the ends that dup2 places on its
    // standard input and output.
    if (pipe2(in, O_CLOEXEC) != 0)
        return std::nullopt;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child's error output is discarded.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The text never appears in argv; it goes to the child only through the pipe.
    const char* argv[] = {program.c_str(), "-v", "cmn", "--stdin", "--stdout", nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's pipe ends here. Otherwise out[0] would never reach end of
    // file, because the parent would still hold the write end.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        SiteLog::warn("speech_unavailable", {{"program", program}, {"error", std::strerror(spawned)}});
        return std::nullopt;
    }
    // Non-blocking ends let one poll loop both feed input and drain output without either call
    // stalling past the deadline.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    fcntl(out[0], F_SETFL, O_NONBLOCK);

    // A newline is appended to end the line of input.
    const std::string input = text + "\n";
    size_t written = 0;
    std::string wav;
    bool ok = true;
    const auto deadline = std::chrono::steady_clock::now() + kRenderDeadline;
    int writeFd = in[1];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ok = false;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {writeFd, POLLOUT, 0}};
        // After standard input is closed, only the output pipe is polled. The timeout is the time
        // left until the deadline, in milliseconds.
        const int n = poll(fds, writeFd >= 0 ? 2 : 1, int(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(writeFd, input.data() + written, input.size() - written);
            if (w > 0)
                written += size_t(w);
            if (w < 0 && errno != EAGAIN) {
                ok = false;
                break;
            }
            // Standard input is closed once the whole text has been written, so the program sees
            // the end of its input.
            if (written == input.size()) {
                close(writeFd);
                writeFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t r = read(out[0], buffer, sizeof buffer);
            // End of file on the output pipe is the normal way out of the loop.
            if (r == 0)
                break;
            if (r < 0 && errno != EAGAIN) {
                ok = false;
                break;
            }
            if (r > 0)
                wav.append(buffer, size_t(r));
            // The size check follows each read, so at most one buffer's worth of data past
            // kMaxWavBytes is ever held.
            if (wav.size() > kMaxWavBytes) {
                ok = false;
                break;
            }
        }
    }
    if (writeFd >= 0)
        close(writeFd);
    close(out[0]);
    // The child is killed only on failure, but it is always reaped; waitpid is retried when a
    // signal interrupts it.
    if (!ok)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The result is accepted only if the child exited with status 0 and the output is at least a
    // 44-byte WAV header starting with "RIFF".
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) {
        SiteLog::warn("speech_failed", {{"program", program}});
        return std::nullopt;
    }
    return wav;
}
