// Entry point of every test executable: an offscreen application, a private home
// and XDG folders in a temporary directory, in-memory settings and secrets, so that tests
// never touch the user's own files, and the program's own composition of the layers.
//
// The end: once GoogleTest has written its results (its XML or JSON report is closed
// inside RUN_ALL_TESTS) and the program's end of its services has run
// (Lifetime::endServices: it stops and waits for the program's own work), the process ends without running static
// destructors. Libraries that keep threads of their own (the sound server's client
// behind Qt Multimedia, the decoders, the keyring's bus) would otherwise be torn down
// by those destructors while their threads may still run. What a sanitizer finds is
// reported when it happens; the leak check that would run at exit runs here (it is
// off in the suite, ASAN_OPTIONS=detect_leaks=0, and does nothing then).
#include "app/Composition.h"
#include "app/widgets/Lifetime.h"
#include "platform/DefaultsStore.h"
#include "platform/Resources.h"
#include "platform/SecretStore.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the tests that skipped said, once each: ctest runs some test programs as one
// entry (the desktop and reader tests) and counts such an entry skipped, not passed,
// from the line the program ends with (SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt).
std::string skippedTests() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0)
        return {};
    std::vector<std::string> reasons;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestResult& test = *suite.GetTestInfo(t)->result();
            for (int p = 0; p < test.total_part_count(); ++p) {
                const std::string reason = test.GetTestPartResult(p).message();
                if (test.GetTestPartResult(p).skipped() &&
                    std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
                    reasons.push_back(reason);
            }
        }
    }
    // The count, where the run was more than the one test (ctest runs most tests one by one).
    std::string line;
    if (unit.test_to_run_count() > 1)
        line = std::to_string(unit.skipped_test_count()) + " of " + std::to_string(unit.test_to_run_count()) +
               " tests skipped: ";
    for (std::size_t i = 0; i < reasons.size(); ++i)
        line += (i ? " ; " : "") + reasons[i];
    return line;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/ombrix-test-XXXXXX"));
    if (!qEnvironmentVariableIsSet("OMBRIX_TEST_KEEP_HOME"))
        useTestHome(home);
    int result = 0;
    std::string skipped;
    // As the program does, before any thread (the keychain tests call it from several).
    LibsecretStore::prepareBeforeThreads();
    {
        QApplication app(argc, argv);
        initOmbrixResources();
        Composition::install();
        DefaultsStore::setShared(std::make_shared<MemoryDefaultsStore>());
        SecretStore::setShared(std::make_shared<MemorySecretStore>());
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        skipped = skippedTests();
        // The program's end of the services (what it stops and waits for).
        Lifetime::endServices();
    }
    removeProcessTempFolder();
    home.remove();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    // Last, so that nothing that fails can hide behind it.
    if (result == 0 && !skipped.empty())
        std::cout << "[ RUN SKIPPED ] " << skipped << '\n';
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(result);
}
