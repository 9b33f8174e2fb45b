#pragma once

#include "VantrelEvaluator.h"

#include <memory>
#include <string>
#include <vector>

// A loaded evaluator driver: the dlopen() handle and the function table it hands out. The
// library stays loaded while a DriverLibrary lives; controls keep a shared_ptr to it.
class DriverLibrary
{
public:
    static constexpr const char* kFileName = "libvantrel-evaluator.so";
    static constexpr const char* kPathVariable = "VANTREL_EVALUATOR";

    // The driver from its fixed places: exactly the absolute path in VANTREL_EVALUATOR when that
    // is set; otherwise kFileName beside the running executable, then in the installed driver
    // folder. Never the current directory or a library search path, so a file dropped next to
    // the terminal's working directory cannot take the driver's place.
    // Throws EControlNotCreatable (missing, not loadable, relative path) or
    // EIntfCastError (no entry point, unusable table).
    static std::shared_ptr<DriverLibrary> load();
    // One file, by absolute path, with the same checks.
    static std::shared_ptr<DriverLibrary> loadFile(const std::string& path);

    // Where load() looks when VANTREL_EVALUATOR is not set, in order.
    static std::vector<std::string> defaultPaths();

    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    const VantrelEvaluatorApi* api() const { return m_api; }
    const std::string& path() const { return m_path; }

private:
    DriverLibrary(void* handle, const VantrelEvaluatorApi* api, std::string path);

    void* m_handle;
    const VantrelEvaluatorApi* m_api;
    std::string m_path;
};

// Throws EIntfCastError unless api is a table this host can call: version 1 or 2, a struct_size
// that covers every member of its version, and no missing function.
void CheckDriverApi(const VantrelEvaluatorApi* api);
// Whether the table has the version 2 members.
bool HasDriverApiV2(const VantrelEvaluatorApi* api);
