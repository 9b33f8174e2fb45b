/*
 * Finds, loads and checks the evaluator driver shared object. load() settles on one path, from the
 * environment variable or from defaultPaths(), and hands it to loadFile(), which opens it with
 * dlopen, asks its entry point for a version 2 table with version 1 as fallback, and runs
 * CheckDriverApi() before storing the table. The DriverLibrary object owns the handle as soon as
 * dlopen succeeds, so a throw after that still closes the library.
 */
#include "DriverLibrary.h"

#include "ControlErrors.h"

#include <QStringList>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#ifndef VANTREL_DRIVER_DIR
#error "VANTREL_DRIVER_DIR must name the installed driver folder"
#endif

namespace {

QString local(const std::string& text)
{
    return QString::fromLocal8Bit(text.c_str());
}

[[noreturn]] void interfaceNotSupported()
{
    throw EIntfCastError();
}

std::string executableDir()
{
    std::error_code error;
    // An unreadable link leaves defaultPaths() with the installed folder alone.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty())
        return {};
    return exe.parent_path().string();
}

} // namespace

bool HasDriverApiV2(const VantrelEvaluatorApi* api)
{
    // Uses >= so a newer table at least as large as this host's struct also counts as version 2.
    return api->abi_version >= VANTREL_EVALUATOR_ABI_VERSION && api->struct_size >= sizeof(VantrelEvaluatorApi);
}

void CheckDriverApi(const VantrelEvaluatorApi* api)
{
    if (!api)
        interfaceNotSupported();
    const bool v1 =
        api->abi_version == VANTREL_EVALUATOR_ABI_VERSION_1 && api->struct_size >= VANTREL_EVALUATOR_API_V1_SIZE;
    // Anything not version 1 must be exactly version 2; any other abi_version, or a struct_size
    // short of its version's size, is refused.
    if (!v1 && !(api->abi_version == VANTREL_EVALUATOR_ABI_VERSION && api->struct_size >= sizeof(VantrelEvaluatorApi)))
        interfaceNotSupported();
    // The version 2 members are read only after the size test above has shown that the table holds
    // them.
    if (!v1 && (!api->pair_device || !api->appraise_case || !api->notice_expiring))
        interfaceNotSupported();
    // A table with a hole would crash at the first call of that method instead of failing here.
    if (!api->create || !api->destroy || !api->error_description || !api->set_property || !api->get_last_error ||
        !api->connect || !api->login || !api->logout || !api->appraise || !api->pause || !api->resume ||
        !api->welcome || !api->notice)
        interfaceNotSupported();
}

DriverLibrary::DriverLibrary(void* handle, const VantrelEvaluatorApi* api, std::string path)
    : m_handle(handle), m_api(api), m_path(std::move(path))
{
}

DriverLibrary::~DriverLibrary()
{
    if (m_handle)
        dlclose(m_handle);
}

std::vector<std::string> DriverLibrary::defaultPaths()
{
    std::vector<std::string> paths;
    const std::string exeDir = executableDir();
    if (!exeDir.empty())
        paths.push_back(exeDir + "/" + kFileName);
    paths.push_back(std::string(VANTREL_DRIVER_DIR) + "/" + kFileName);
    return paths;
}

std::shared_ptr<DriverLibrary> DriverLibrary::load()
{
    // A variable that is set but empty counts as unset.
    if (const char* named = std::getenv(kPathVariable); named && *named) {
        if (named[0] != '/')
            throw EControlNotCreatable(
                QStringLiteral("评价器驱动路径必须是绝对路径：%1=%2").arg(QLatin1String(kPathVariable), local(named)));
        return loadFile(named);
    }
    const std::vector<std::string> paths = defaultPaths();
    for (const std::string& path : paths) {
        // Only existence is tested: the first path that exists is loaded, and a failure to load it
        // throws rather than trying the next one.
        if (access(path.c_str(), F_OK) == 0)
            return loadFile(path);
    }
    QStringList places;
    for (const std::string& path : paths)
        places << local(path);
    throw EControlNotCreatable(QStringLiteral("找不到评价器驱动 %1（已查找：%2）")
                                   .arg(QLatin1String(kFileName), places.join(QStringLiteral("，"))));
}

std::shared_ptr<DriverLibrary> DriverLibrary::loadFile(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        throw EControlNotCreatable(QStringLiteral("评价器驱动路径必须是绝对路径：%1").arg(local(path)));
    // Clears any earlier message so that the dlerror() after a failed dlopen reports this call.
    dlerror();
    // RTLD_NOW resolves every symbol up front so a missing one fails here; RTLD_LOCAL keeps the
    // driver's symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw EControlNotCreatable(QStringLiteral("无法加载评价器驱动 %1：%2")
                                       .arg(local(path), why ? local(why) : QStringLiteral("unknown error")));
    }
    // From here on the handle is owned, so every exit closes it.
    std::shared_ptr<DriverLibrary> library(new DriverLibrary(handle, nullptr, path));
    auto entry = reinterpret_cast<VantrelEvaluatorEntry>(dlsym(handle, VANTREL_EVALUATOR_ENTRY));
    if (!entry)
        interfaceNotSupported();
    // A driver made before version 2 serves version 1 only; it still drives the device.
    const VantrelEvaluatorApi* api = entry(VANTREL_EVALUATOR_ABI_VERSION);
    if (!api)
        api = entry(VANTREL_EVALUATOR_ABI_VERSION_1);
    CheckDriverApi(api);
    library->m_api = api;
    return library;
}
