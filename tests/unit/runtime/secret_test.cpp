#include "runtime/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace plimo {
namespace {

// Reads the buffer the string still owns after the wipe: every byte must be zero.
void expectWiped(const std::string& s, const char* buffer, size_t capacity) {
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), buffer);  // no new buffer: the old one is what was cleared
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
}

TEST(WipeStringTest, ClearsWholeBuffer) {
  for (size_t len : {size_t{5}, size_t{100}}) {  // short-string storage and heap storage
    SCOPED_TRACE(len);
    std::string s(len, 'x');
    s.resize(len / 2);  // leaves secret bytes beyond the size
    const char* buffer = s.data();
    size_t capacity = s.capacity();
    WipeString(s);
    expectWiped(s, buffer, capacity);
  }
}

TEST(WipeStringTest, WipeOnExitWipesAtScopeEnd) {
  std::string s(40, 'y');
  const char* buffer = s.data();
  size_t capacity = s.capacity();
  { WipeOnExit wipe(s); }
  expectWiped(s, buffer, capacity);
}

}  // namespace
}  // namespace plimo
