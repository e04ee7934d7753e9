#include "console/keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnsift::console {

// How a key shows in a failed expectation.
void PrintTo(Key key, std::ostream* out) {
  if (key.extended()) {
    *out << "extended " << key.code();
  } else {
    *out << "byte " << static_cast<int>(static_cast<unsigned char>(key.byte()));
  }
}

namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart{std::chrono::seconds{1000}};

Key Ext(int code) { return Key::Extended(code); }
Key Byte(char byte) { return Key::Ordinary(byte); }

TEST(KeyDecoder, SequencesBecomeOneKeyEach) {
  struct Case {
    std::string bytes;
    Key key;
  };
  const Case cases[] = {
      {"a", Byte('a')},
      {"A", Byte('A')},
      {"\x03", Byte('\x03')},  // Ctrl-C is a key
      {"\x1a", Byte('\x1a')},  // Ctrl-Z too
      {"\r", Byte('\r')},
      {"\x1b[A", Ext(72)},     // Up, CSI form
      {"\x1bOA", Ext(72)},     // Up, SS3 form
      {"\x1b[1;5A", Ext(72)},  // Ctrl-Up
      {"\x1b[B", Ext(80)},
      {"\x1b[C", Ext(77)},
      {"\x1bOD", Ext(75)},
      {"\x1b[H", Ext(71)},
      {"\x1bOF", Ext(79)},
      {"\x1b[1~", Ext(71)},  // VT220 Home
      {"\x1b[7~", Ext(71)},  // rxvt Home
      {"\x1b[4~", Ext(79)},
      {"\x1b[5~", Ext(73)},
      {"\x1b[6;2~", Ext(81)},  // Shift-PgDn
      {"\x1b[2~", Ext(82)},
      {"\x1b[3$", Ext(83)},    // rxvt Shift-Del
      {"\x1bOP", Ext(59)},     // F1, xterm
      {"\x1b[11~", Ext(59)},   // F1, VT220 / rxvt
      {"\x1b[[A", Ext(59)},    // F1, Linux console
      {"\x1b[[E", Ext(63)},    // F5, Linux console
      {"\x1b[1;2S", Ext(62)},  // Shift-F4
      {"\x1b[15~", Ext(63)},
      {"\x1b[21~", Ext(68)},   // F10
      {"\x1b[23~", Ext(133)},  // F11
      {"\x1b[24^", Ext(134)},  // rxvt Ctrl-F12
      {"\x1bOa", Ext(72)},     // rxvt Ctrl-Up
      {"\x1b"
       "a",
       Ext(30)},  // Alt-A is not the letter a
      {"\x1bQ", Ext(16)},
      {"\x1bm", Ext(50)},
      {"\x1b"
       "1",
       Ext(120)},
      {"\x1b"
       "0",
       Ext(129)},
      {"\x1b[99~", Ext(0)},  // unknown, consumed whole
      {"\x1b[200;5X", Ext(0)},
  };
  for (const Case& c : cases) {
    KeyDecoder decoder;
    decoder.Feed(c.bytes, kStart);
    EXPECT_EQ(decoder.Take(kStart), c.key) << testing::PrintToString(c.bytes);
    EXPECT_EQ(decoder.Take(kStart + std::chrono::seconds{1}), std::nullopt)
        << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, LoneEscapeAfterTheWait) {
  KeyDecoder decoder;
  decoder.Feed("\x1b", kStart);
  EXPECT_EQ(decoder.Deadline(), kStart + kEscapeWait);
  EXPECT_EQ(decoder.Take(kStart + kEscapeWait - milliseconds{1}), std::nullopt);
  EXPECT_EQ(decoder.Take(kStart + kEscapeWait), Byte('\x1b'));
  EXPECT_EQ(decoder.Deadline(), std::nullopt);
}

// Over a slow link the bytes of one key arrive apart; within the wait since
// the last of them they are still one key, and the final letter of a cursor
// key is never the A key.
TEST(KeyDecoder, SequenceSplitAcrossReadsIsOneKey) {
  const struct {
    std::vector<std::string> parts;
    milliseconds gap;
    Key key;
  } cases[] = {
      {{"\x1b", "[A"}, milliseconds{50}, Ext(72)},
      {{"\x1b", "[A"}, milliseconds{600}, Ext(72)},
      {{"\x1b[", "A"}, milliseconds{600}, Ext(72)},
      {{"\x1b", "O", "A"}, milliseconds{600}, Ext(72)},
      {{"\x1b", "[1;", "5C"}, milliseconds{600}, Ext(77)},
      {{"\x1b", "a"}, milliseconds{600}, Ext(30)},  // Alt-A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.parts));
    KeyDecoder decoder;
    Clock::time_point now = kStart;
    for (const std::string& part : c.parts) {
      EXPECT_EQ(decoder.Take(now), std::nullopt);
      decoder.Feed(part, now);
      now += c.gap;
    }
    EXPECT_EQ(decoder.Take(now - c.gap), c.key);
    EXPECT_EQ(decoder.Take(now + kEscapeWait), std::nullopt);
  }
}

TEST(KeyDecoder, UnfinishedSequenceIsGivenUpWhole) {
  KeyDecoder decoder;
  decoder.Feed("\x1b[1;", kStart);
  Clock::time_point later = kStart + kEscapeWait;
  EXPECT_EQ(decoder.Take(later), Ext(0));
  decoder.Feed("b", later);
  EXPECT_EQ(decoder.Take(later), Byte('b'));

  decoder.Feed("\x1bO", later);  // Alt-Shift-O, not SS3
  EXPECT_EQ(decoder.Take(later + kEscapeWait), Ext(24));
}

TEST(KeyDecoder, KeysTypedAheadAreTakenOneAtATime) {
  KeyDecoder decoder;
  decoder.Feed("a\x1b[Bq\x1b\x1b[A", kStart);
  EXPECT_TRUE(decoder.HasKey());
  EXPECT_EQ(decoder.Take(kStart), Byte('a'));
  EXPECT_EQ(decoder.Take(kStart), Ext(80));
  EXPECT_EQ(decoder.Take(kStart), Byte('q'));
  EXPECT_EQ(decoder.Take(kStart), Byte('\x1b'));  // an Escape followed by another sequence
  EXPECT_EQ(decoder.Take(kStart), Ext(72));
  EXPECT_FALSE(decoder.HasKey());
  EXPECT_EQ(decoder.Take(kStart), std::nullopt);
}

TEST(KeyDecoder, ClearDropsEverything) {
  KeyDecoder decoder;
  decoder.Feed("xy\x1b[", kStart);
  decoder.Clear();
  EXPECT_EQ(decoder.Take(kStart + std::chrono::seconds{1}), std::nullopt);
}

TEST(Keyboard, OffATerminalNoKeyIsEverWaiting) {
  Keyboard keyboard(-1);
  EXPECT_EQ(keyboard.Poll(), std::nullopt);
  EXPECT_FALSE(keyboard.TakeWaiting([](Key) { return true; }));
  EXPECT_EQ(keyboard.Wait(Stop::Never(), [] { return false; }), std::nullopt);
}

// A paste is taken whole at one look, the key sought anywhere in it.
TEST(Keyboard, TakeWaitingDrainsEveryKey) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string paste = std::string(3000, 'x') + "\x1b[A" + std::string(3000, 'y');
  ASSERT_EQ(write(ends[1], paste.data(), paste.size()), static_cast<ssize_t>(paste.size()));
  Keyboard keyboard(ends[0]);
  int taken = 0;
  const auto up = [&taken](Key key) {
    ++taken;
    return key == Ext(72);
  };
  EXPECT_TRUE(keyboard.TakeWaiting(up));
  EXPECT_EQ(taken, 6001);
  EXPECT_FALSE(keyboard.TakeWaiting(up));
  EXPECT_EQ(taken, 6001);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace tarnsift::console
