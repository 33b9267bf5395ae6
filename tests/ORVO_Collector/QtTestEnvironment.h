#pragma once
// The one Qt application object a test program needs, made before its tests
// and destroyed after them. Several test files of one program may each ask for
// one; the program makes a single object, of the most capable kind asked for
// (a widgets application over a GUI one over a core one). GUI applications run
// on the offscreen platform, so no display is needed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGlobal>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace orvo::test {

class QtTestEnvironment final : public ::testing::Environment {
public:
    // Registers the program's environment on first use and raises the kind of
    // application it makes to `Application` if that is more capable.
    template <class Application>
    static const ::testing::Environment* use(const char* name) {
        static_assert(std::is_base_of_v<QCoreApplication, Application>);
        constexpr int rank = std::is_same_v<Application, QGuiApplication>        ? 1
                             : std::is_base_of_v<QGuiApplication, Application> ? 2
                                                                                : 0;
        QtTestEnvironment& environment = instance();
        if (!environment.make_ || rank > environment.rank_) {
            environment.make_ = [](int& argc, char** argv) -> std::unique_ptr<QCoreApplication> {
                return std::make_unique<Application>(argc, argv);
            };
            environment.rank_ = rank;
            std::snprintf(environment.name_, sizeof environment.name_, "%s", name);
        }
        return &environment;
    }

    void SetUp() override {
        if (rank_ > 0) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = make_(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    QtTestEnvironment() = default;
    static QtTestEnvironment& instance() {
        static auto* const environment =
            static_cast<QtTestEnvironment*>(::testing::AddGlobalTestEnvironment(new QtTestEnvironment));
        return *environment;
    }

    std::unique_ptr<QCoreApplication> (*make_)(int&, char**) = nullptr;
    int rank_ = 0;
    int argc_ = 1;
    char name_[16] = {};
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

}  // namespace orvo::test
