#pragma once
// The one Qt application object a test program needs, made before its tests
// and destroyed after them; GUI applications run on the offscreen platform,
// so no display is needed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGlobal>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace orvo::test {

template <class Application>
class QtTestEnvironment final : public ::testing::Environment {
public:
    explicit QtTestEnvironment(const char* name) { std::snprintf(name_, sizeof name_, "%s", name); }
    void SetUp() override {
        if constexpr (std::is_base_of_v<QGuiApplication, Application>) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<Application>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = {};
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<Application> app_;
};

}  // namespace orvo::test
