#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "server/base64.h"

namespace {

struct Free {
  void operator()(void* p) const { free(p); }
};

std::string Encode(const std::string& bytes) {
  size_t n = 99;
  std::unique_ptr<char, Free> text(base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &n));
  EXPECT_NE(text, nullptr);
  if (!text) return "<null>";
  EXPECT_EQ(text.get()[n], '\0');
  return std::string(text.get(), n);
}

// Decodes text into bytes; false when the decoder refuses it.
bool Decode(const std::string& text, std::string& bytes) {
  size_t n = 99;
  std::unique_ptr<unsigned char, Free> out(base64_decode(text.data(), text.size(), &n));
  if (!out) {
    EXPECT_EQ(n, 0u);
    return false;
  }
  EXPECT_EQ(out.get()[n], 0) << "decoded bytes must be 0-terminated";
  bytes.assign(reinterpret_cast<const char*>(out.get()), n);
  return true;
}

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10, and the two bytes "Ma".
  const std::pair<std::string, std::string> cases[] = {
      {"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Ma", "TWE="}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Encode(bytes), text);
    std::string decoded;
    ASSERT_TRUE(Decode(text, decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
  EXPECT_EQ(Encode(""), "");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t length = 0; length < 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = Encode(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    std::string back;
    if (length == 0) continue;  // the empty text is refused (below)
    ASSERT_TRUE(Decode(text, back)) << length;
    EXPECT_EQ(back, bytes) << length;
  }
}

TEST(Base64, RejectsMalformedText) {
  const char* cases[] = {
      "",          // empty
      "TWE=A",     // 5 characters
      "TWE",       // not a multiple of 4
      "TW*=",      // outside the alphabet
      "TW E",      // blank
      "TWE\r",     // a carriage return left on the line
      "TQ==\nTQ==",  // line break
      "T=E=",      // "=" before a data character
      "=AAA",      // "=" first
      "A===",      // three pads
      "====",      // nothing but pads
      "TQ==TQ==",  // padding in the middle
      "TWE-",      // URL-safe alphabet is not this one
  };
  for (const char* text : cases) {
    std::string ignored;
    EXPECT_FALSE(Decode(text, ignored)) << "'" << text << "'";
  }
}

TEST(Base64, DecodesOnlyTheGivenLength) {
  // The length bounds the read: the characters after it are never looked at.
  const char text[] = "TWE=garbage*";
  size_t n = 0;
  std::unique_ptr<unsigned char, Free> out(base64_decode(text, 4, &n));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out.get()[0], 0x4D);
  EXPECT_EQ(out.get()[1], 0x61);
}

}  // namespace
