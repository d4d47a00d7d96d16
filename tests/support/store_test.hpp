// A test over a store made by the engine's own open in a temp dir, with the
// test's read-write connection to fill it through SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "collector/store.hpp"
#include "common/sqlite.hpp"
#include "support/testutil.hpp"

namespace ambrel::test {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::open(dir.path());
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        db = std::move(opened).value();
    }
    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql.c_str()).ok()) << sql << ": " << db.errmsg(); }

    TempDir dir;
    sqlite::Db db;
};

}  // namespace ambrel::test
