// Helpers shared by the common library's tests: the printed form of an error
// stack and a private temporary directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "lib/errs.h"

// What vesk_errs_print writes for the stack.
inline std::string errs_text(const vesk_errs *errs)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buf, &size);
    int rc = vesk_errs_print(stream, errs);
    fclose(stream);
    std::string text(buf, size);
    free(buf);
    EXPECT_EQ(rc, static_cast<int>(text.size()));
    return text;
}

// A private directory, removed with its contents at the end.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vesk-lib-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes a file under the directory and returns its path.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir;
};
