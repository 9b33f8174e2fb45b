/*
 * Tests how TOrvoAppraise::Create finds and loads the evaluator driver library named by
 * DriverLibrary's path variable. A working fake is loaded and the library sees its calls, while
 * fakes without the entry point or with an unknown ABI version fail as an interface error.
 * Missing, non-ELF or relative paths fail as not creatable, with the path in the message. Without
 * the variable, the path beside the executable is used rather than the working directory.
 * DriverPathVariable limits each change of the variable to one scope.
 */
#include "device/DriverLibrary.h"
#include "device/OrvoAppraise.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Sets VANTREL_EVALUATOR for one test and puts back what was there.
class DriverPathVariable
{
public:
    // Remembers any current value before changing it. A null value unsets the variable, which
    // leaves the defaults to be used.
    explicit DriverPathVariable(const char* value)
    {
        if (const char* old = std::getenv(DriverLibrary::kPathVariable))
            m_old = old;
        if (value)
            setenv(DriverLibrary::kPathVariable, value, 1);
        else
            unsetenv(DriverLibrary::kPathVariable);
    }
    ~DriverPathVariable()
    {
        if (m_old)
            setenv(DriverLibrary::kPathVariable, m_old->c_str(), 1);
        else
            unsetenv(DriverLibrary::kPathVariable);
    }

private:
    // Empty when the variable was unset, so the destructor unsets it again instead of setting an
    // empty value.
    std::optional<std::string> m_old;
};

// Gives the EControlNotCreatable message, a marked text for any other AppError, or "created" when
// Create succeeds, so a test can check the outcome as one string.
QString notCreatableText(const char* path)
{
    DriverPathVariable variable(path);
    try {
        TOrvoAppraise::Create();
    } catch (const EControlNotCreatable& error) {
        return error.message();
    } catch (const AppError& error) {
        return QStringLiteral("other AppError: ") + error.message();
    }
    return QStringLiteral("created");
}

TEST(DriverLibraryTest, NamedDriverIsLoadedAndCalled)
{
    DriverPathVariable variable(FAKE_DRIVER_GOOD);
    std::unique_ptr<TOrvoAppraise> control = TOrvoAppraise::Create();
    control->SetTimeout(5000);
    // The fake's connect answers 0. Its no-argument entries, Resume among them, answer 3.
    EXPECT_EQ(control->Connect(QStringLiteral("127.0.0.1"), 60002, 7), 0);
    EXPECT_EQ(control->Resume(), 3);
    EXPECT_EQ(VariantText(control->LastError()), QStringLiteral("设备忙"));
    // The fake's login fails with a description that ends in a period: the period goes.
    try {
        control->Login(QStringLiteral("zhang"), QStringLiteral("pw"));
        ADD_FAILURE() << "no exception";
    } catch (const EOleError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Fake driver refused"));
    }

    // The test's own handle on the same library, to read what the driver saw.
    void* handle = dlopen(FAKE_DRIVER_GOOD, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_driver_calls"));
    ASSERT_NE(calls, nullptr);
    // SetTimeout(5000) reaches the driver as property 300. The record lists the driver calls in
    // the order they were made, so create comes before the property and the connect.
    EXPECT_STREQ(calls(), "create;set 300=5000;connect 127.0.0.1 60002 7;");
    // dlclose drops only the reference this test took with its own dlopen.
    dlclose(handle);
}

TEST(DriverLibraryTest, LibrariesWithoutTheInterfaceAreNotSupported)
{
    // Both libraries fail only at the interface, so EIntfCastError is expected. Each other catch
    // names a different outcome so a failure says which error came instead.
    for (const char* path : {FAKE_DRIVER_NO_ENTRY, FAKE_DRIVER_BAD_VERSION}) {
        SCOPED_TRACE(path);
        DriverPathVariable variable(path);
        try {
            TOrvoAppraise::Create();
            ADD_FAILURE() << "created";
        } catch (const EControlNotCreatable& error) {
            ADD_FAILURE() << "not creatable: " << error.what();
        } catch (const EIntfCastError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Interface not supported"));
        } catch (const AppError& error) {
            ADD_FAILURE() << "not named as an interface failure: " << error.what();
        }
    }
}

TEST(DriverLibraryTest, MissingOrBrokenLibraryIsNotCreatable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A path in a fresh temporary directory that is never created. The message must name the path
    // and carry the loader's reason.
    const std::string missing = dir.filePath(QStringLiteral("libnothing.so")).toStdString();
    const QString missingText = notCreatableText(missing.c_str());
    EXPECT_TRUE(missingText.contains(QString::fromStdString(missing))) << missingText.toStdString();
    EXPECT_TRUE(missingText.contains(QStringLiteral("No such file"))) << missingText.toStdString(); // dlerror()

    // A file that exists but is not an ELF object fails in the loader too. Its message must carry
    // both the path and the terminal's own text.
    const QString garbage = dir.filePath(QStringLiteral("libgarbage.so"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not an ELF file");
    file.close();
    const QString garbageText = notCreatableText(garbage.toLocal8Bit().constData());
    EXPECT_TRUE(garbageText.contains(garbage)) << garbageText.toStdString();
    EXPECT_TRUE(garbageText.contains(QStringLiteral("无法加载评价器驱动"))) << garbageText.toStdString();
}

TEST(DriverLibraryTest, RelativePathIsRefusedEvenWhenTheFileIsThere)
{
    // A relative value would resolve against the working directory, which the terminal never trusts.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_DRIVER_GOOD), dir.filePath(QStringLiteral("fake.so"))));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // A bare name and one starting with ./ are both refused, although the working directory holds
    // a working copy of the fake.
    for (const char* relative : {"fake.so", "./fake.so"}) {
        const QString text = notCreatableText(relative);
        EXPECT_TRUE(text.contains(QStringLiteral("绝对路径"))) << text.toStdString();
    }
    QDir::setCurrent(previous);
}

TEST(DriverLibraryTest, DefaultPlaceIsBesideTheExecutableNotTheWorkingDirectory)
{
    // /proc/self/exe links to the running test binary, so its directory is where the first default
    // must lie.
    const std::string exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const std::vector<std::string> paths = DriverLibrary::defaultPaths();
    // Two defaults, in this order: beside the executable, then an absolute path ending in
    // vantrel/libvantrel-evaluator.so.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], exeDir + "/libvantrel-evaluator.so");
    EXPECT_EQ(paths[1].front(), '/');
    EXPECT_TRUE(paths[1].ends_with("/vantrel/libvantrel-evaluator.so")) << paths[1];

    // A driver planted in the working directory is not the one that gets loaded.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_DRIVER_GOOD), dir.filePath(QStringLiteral("libvantrel-evaluator.so"))));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // With the variable unset, load falls back to the defaults. The copy planted under the default
    // file name in the working directory must not be the library chosen, and the fake's symbol
    // must not be found in the global scope.
    DriverPathVariable variable(nullptr);
    std::shared_ptr<DriverLibrary> library = DriverLibrary::load();
    QDir::setCurrent(previous);
    EXPECT_EQ(library->path(), paths[0]);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "fake_driver_calls"), nullptr);
}

} // namespace
