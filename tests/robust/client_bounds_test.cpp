// What a client sends cannot grow the board's memory: a `serve` request line
// far longer than any request is refused without being kept, and the
// session goes on.
#include <gtest/gtest.h>

#include "cli_support.h"

using namespace robust_test;

namespace {

TEST(ServeBounds, AnOverlongLineIsRefusedWithoutBeingKept) {
    Scratch s;
    Interactive serve(s, {"serve"});
    constexpr size_t kLine = size_t(64) << 20;  // 100 times the longest request
    ASSERT_TRUE(serve.send("reg r0 0x1234\n"));
    EXPECT_EQ(serve.line(), "ok");
    std::string chunk(size_t(1) << 20, '0');
    ASSERT_TRUE(serve.send("write 0x20000000 "));
    for (size_t sent = 0; sent < kLine; sent += chunk.size()) ASSERT_TRUE(serve.send(chunk));
    ASSERT_TRUE(serve.send("\nreg r0\n"));
    EXPECT_EQ(serve.line().rfind("error request longer than ", 0), 0u);
    EXPECT_EQ(serve.line(), "ok 0x00001234") << "the session goes on";
    Outcome o = serve.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_LT(o.max_rss_kb, long(kLine / 1024 / 2)) << "kept the line: " << o.max_rss_kb << " KB";
}

}  // namespace
