/*
 * Tests the path from command text to bytes: the hexadecimal codec on its own first, then the
 * command decoder, which mixes hex digits with quoted literals. Good input is compared with the
 * exact bytes. Bad input has to throw std::invalid_argument with the message the case expects.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/decode_command.h"
#include "service/hex_codec.h"

namespace drennik {
namespace {

using namespace std::string_literals;

TEST(HexCodec, DecodesEitherLetterCase) {
  EXPECT_EQ(HexCodec::decode(""), "");
  // The s suffix keeps the length of the literal; as a plain C string it would end at its leading
  // zero byte and compare as empty.
  EXPECT_EQ(HexCodec::decode("00ff7F0a"), "\x00\xff\x7f\x0a"s);
  EXPECT_EQ(HexCodec::decode("AbCd"), "\xab\xcd");
}

TEST(HexCodec, DecodeFailureSaysWhatAndWhere) {
  struct Case {
    std::string hex;
    std::string says;
  };
  // Positions count from 1. "12 34" has five characters, yet the blank is what gets reported, so a
  // bad digit goes before an odd length.
  const std::vector<Case> cases = {
      {"12 34", "' ' at position 3"},
      {"0G", "'G' at position 2"},
      {"00\x01", "0x01 at position 3"},
      {"001", "Odd number of hexadecimal digits (3)"},
      {"1", "Odd number"},
  };
  for (const Case& c : cases) {
    try {
      HexCodec::decode(c.hex);
      ADD_FAILURE() << "no failure for \"" << c.hex << '"';
    } catch (const std::invalid_argument& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
    }
  }
}

// The blanks make the output unfit for decode, which refuses a blank as a digit.
TEST(HexCodec, EncodesUpperCasePairsSeparatedByBlanks) {
  EXPECT_EQ(HexCodec::encode(""), "");
  EXPECT_EQ(HexCodec::encode("\xff"), "FF");
  EXPECT_EQ(HexCodec::encode("\x00\x01S\xab"s), "00 01 53 AB");
}

struct DecodeCase {
  std::string text;
  std::optional<ByteString> bytes;  // none: fails
  std::string failure = {};         // part of the failure's description
};

TEST(DecodeCommand, Table) {
  const std::string unclosed = "Unclosed quotation marks";
  const std::vector<DecodeCase> cases = {
      // The eight defaults.
      {"000153", "\x00\x01\x53"s},
      {"000150", "\x00\x01\x50"s},
      {"000155", "\x00\x01\x55"s},
      {"00020000", "\x00\x02\x00\x00"s},
      {"0003010001", "\x00\x03\x01\x00\x01"s},
      {"0008\"TEST_REQ\"", "\x00\x08TEST_REQ"s},
      {"0008\"TEST_RSP\"", "\x00\x08TEST_RSP"s},
      // Literals alone, blanks and all; an empty hex piece between two.
      {"\"hello world\"", "hello world"s},
      {"\"AB\"\"CD\"", "ABCD"s},
      {"\"\"", ""s},
      {"41\"b\"43\"d\"", "AbCd"s},
      {"0a0B", "\x0a\x0b"s},
      // Quotes are counted before any hex is read.
      {"", std::nullopt, unclosed},
      {"\"", std::nullopt, unclosed},
      {"\"a\"\"", std::nullopt, unclosed},
      {"00\"A", std::nullopt, unclosed},
      {"0G\"", std::nullopt, unclosed},
      {"0G", std::nullopt, "'G' at position 2"},
      {"\"x\"0", std::nullopt, "Odd number"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // An empty ByteString is still a value, so the text of two quotes is tested as a success that
    // gives no bytes.
    if (c.bytes) {
      EXPECT_EQ(DecodeCommand(c.text), *c.bytes);
      continue;
    }
    try {
      DecodeCommand(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& failure) {
      // The message about quotes must match whole; the others need to contain the expected part,
      // so the words around it may change.
      if (c.failure == unclosed) {
        EXPECT_EQ(failure.what(), unclosed);
      } else {
        EXPECT_NE(std::string(failure.what()).find(c.failure), std::string::npos) << failure.what();
      }
    }
  }
}

}  // namespace
}  // namespace drennik
