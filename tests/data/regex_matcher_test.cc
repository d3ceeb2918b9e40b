/*
 * Tests RegexMatcher through its public calls: execute compiles a pattern and collects matches
 * over a subject in the local encoding, and matchCount, matchText, subMatchText, pattern and
 * replace then read the stored results. Table-driven cases cover the option flags, 1-based match
 * and group indexes, byte positions, script-style replacement, clones, and hostile input. Subjects
 * are written in UTF-8 and converted by L, so every position counts bytes of the local encoding.
 */
#include "data/regex_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/charset.h"

namespace lumbrin {
namespace {

// Expected values stay written as UTF-8 in the source; this converts them to the local encoding
// that RegexMatcher takes and returns.
LocalText L(std::string_view utf8) {
  return Utf8ToLocal(utf8);
}

// matchText is 1-based, so the loop runs 1..matchCount; index 0 yields an empty text, as
// MatchTextIndexesAndPositions checks.
std::vector<LocalText> AllMatches(const RegexMatcher& regex) {
  std::vector<LocalText> out;
  for (int i = 1; i <= regex.matchCount(); ++i) out.push_back(regex.matchText(i));
  return out;
}

TEST(RegexMatcherTest, FindsDayKeys) {
  // Eight digits starting with 20; the cases show that a longer run gives only its first eight and
  // that back-to-back keys never overlap.
  const LocalText dayPattern = "20[\\d]{6}";
  struct Case {
    const char* name;
    std::string subject;
    std::vector<LocalText> days;
  } cases[] = {
      {"seven digits", "x2020072y", {}},
      {"eight digits", "x20200720y", {"20200720"}},
      {"nine digits: the first eight", "x202007201y", {"20200720"}},
      {"two days, in order", R"({"a":"20200720","b":[20211231]})", {"20200720", "20211231"}},
      {"no overlap", "2020072020200721", {"20200720", "20200721"}},
      {"after Chinese text", "日期：20200720，共3张", {"20200720"}},
      {"nothing", "", {}},
  };
  // A fresh matcher per case keeps results from carrying over; execute returns true even when
  // nothing matches, and only the match list differs.
  for (const Case& c : cases) {
    RegexMatcher regex;
    EXPECT_TRUE(regex.execute(dayPattern, L(c.subject))) << c.name;
    EXPECT_EQ(AllMatches(regex), c.days) << c.name;
  }
}

TEST(RegexMatcherTest, OptionsAndPatternForms) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string subject;
    // The four flags in the order execute takes them after pattern and subject.
    bool caseSensitive, multiline, global, quoteMarker;
    int count;
  } cases[] = {
      {"case ignored by default", "abc", "ABC abc", false, true, true, false, 2},
      {"case sensitive", "abc", "ABC abc", true, true, true, false, 1},
      {"global false: one match", "\\d", "1 2 3", false, true, false, false, 1},
      {"multi-line ^", "^x", "a\nx\r\nx", false, true, true, false, 2},
      {"single-line ^", "^x", "a\nx", false, false, true, false, 0},
      {"$ only at the very end without multi-line", "x$", "x\n", false, false, true, false, 0},
      {"dot stops at LF", "a.b", "a\nb", false, true, true, false, 0},
      {"dot stops at CR", "a.b", "a\rb", false, true, true, false, 0},
      {"quote marker", "a#引号b", "a\"b", false, true, true, true, 1},
      {"quote marker left alone", "a#引号b", "a\"b", false, true, true, false, 0},
      {"\\u escapes", "\\u4e2d", "中", false, true, true, false, 1},
      {"unset back-reference matches empty", "(a)?\\1b", "b", false, true, true, false, 1},
      {"empty matches advance", "x*", "ab", false, true, true, false, 3},
      {"astral character is one", "^.$", "\xF0\x9F\x98\x80", false, true, true, false, 1},
  };
  for (const Case& c : cases) {
    RegexMatcher regex;
    EXPECT_TRUE(
        regex.execute(L(c.pattern), L(c.subject), c.caseSensitive, c.multiline, c.global, c.quoteMarker))
        << c.name;
    EXPECT_EQ(regex.matchCount(), c.count) << c.name;
  }
  // With the quote flag set, pattern() reports the pattern after the marker became a double quote,
  // even with an empty subject.
  RegexMatcher regex;
  regex.execute(L("a#引号b"), "", false, true, true, true);
  EXPECT_EQ(regex.pattern(), "a\"b");
}

TEST(RegexMatcherTest, InvalidPatternAndEmptyObject) {
  // A matcher that never ran answers every query with zero or empty text.
  RegexMatcher fresh;
  EXPECT_EQ(fresh.matchCount(), 0);
  EXPECT_EQ(fresh.matchText(1), "");
  EXPECT_EQ(fresh.pattern(), "");
  EXPECT_EQ(fresh.replace("x"), "");

  RegexMatcher regex;
  ASSERT_TRUE(regex.execute("a", "a"));
  // A pattern that does not compile makes execute return false and drops the earlier match, yet
  // pattern() still reports the rejected text.
  EXPECT_FALSE(regex.execute("(a", "a"));
  EXPECT_EQ(regex.matchCount(), 0);
  EXPECT_EQ(regex.pattern(), "(a");
  EXPECT_EQ(regex.replace("x"), "");
}

TEST(RegexMatcherTest, MatchTextIndexesAndPositions) {
  RegexMatcher regex;
  // GB18030 bytes: 中 and 文 take two each, the emoji four.
  ASSERT_TRUE(regex.execute("ab", L("中文\xF0\x9F\x98\x80"
                                    "ab-ab")));
  ASSERT_EQ(regex.matchCount(), 2);
  // The sentinel 99 shows that the out-parameter is written; -2 marks an index outside
  // 1..matchCount.
  int position = 99;
  EXPECT_EQ(regex.matchText(0, &position), "");
  EXPECT_EQ(position, -2);
  EXPECT_EQ(regex.matchText(3, &position), "");
  EXPECT_EQ(position, -2);
  EXPECT_EQ(regex.matchText(1, &position), "ab");
  EXPECT_EQ(position, 8);  // bytes, not characters (4) or UTF-16 units (5)
  // The second of two equal texts is reported at its own offset.
  EXPECT_EQ(regex.matchText(2, &position), "ab");
  // 11 = 8 for the first "ab", plus its 2 bytes, plus 1 for the "-".
  EXPECT_EQ(position, 11);
  // Asking for index 1 again after index 2 still gives 8, so each index keeps its own offset.
  EXPECT_EQ(regex.matchText(1, &position), "ab");
  EXPECT_EQ(position, 8);
}

TEST(RegexMatcherTest, Groups) {
  RegexMatcher regex;
  // The leading character takes two bytes, so "12" starts at byte 2 and "34" at byte 5; group 2 of
  // match 2 is "4" at byte 6.
  ASSERT_TRUE(regex.execute("(\\d)(\\d)", L("号12 34")));
  EXPECT_EQ(regex.subMatchCount(), 2);
  int position = 0;
  // The match index comes first, then the group index, both 1-based.
  EXPECT_EQ(regex.subMatchText(2, 2, &position), "4");
  EXPECT_EQ(position, 6);
  EXPECT_EQ(regex.subMatchText(1, 1, &position), "1");
  EXPECT_EQ(position, 2);
  // A group index beyond the pattern's groups gives empty text and position -2.
  EXPECT_EQ(regex.subMatchText(1, 3, &position), "");
  EXPECT_EQ(position, -2);
  // A match index beyond matchCount also gives empty text.
  EXPECT_EQ(regex.subMatchText(3, 1), "");

  ASSERT_TRUE(regex.execute("(a)|(b)", "b"));
  EXPECT_EQ(regex.subMatchText(1, 1, &position), "");  // took no part
  EXPECT_EQ(position, -2);
  EXPECT_EQ(regex.subMatchText(1, 2), "b");

  // subMatchCount reports 0 when nothing matched, even though the pattern has two groups.
  ASSERT_TRUE(regex.execute("(\\d)(\\d)", "none"));
  EXPECT_EQ(regex.subMatchCount(), 0);
}

// Trace of the $10 case: with one group, "$10" is read as $1 ("b") followed by a literal "0",
// while $0 and $2 name no group and stay as written.
TEST(RegexMatcherTest, ReplaceFollowsScriptConventions) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool global;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"(\\d)(\\d)", "12 34", true, "$2$1", "21 43"},
      {"(\\d)(\\d)", "12 34", false, "$2$1", "21 34"},
      {"\\d+", "a1b22", true, "<$&>", "a<1>b<22>"},
      {"b", "abc", true, "[$`|$']", "a[a|c]c"},
      {"b", "abc", true, "$$", "a$c"},
      {"(b)", "abc", true, "$0$2$10", "a$0$2b0c"},  // no group 0, 2 or 10
      {"(a)|(b)", "b", true, "[$1]", "[]"},
      {"x", "abc", true, "y", "abc"},
      {"", "ab", true, "-", "-a-b-"},
  };
  for (const Case& c : cases) {
    RegexMatcher regex;
    // Matching is case-insensitive and multi-line throughout; only the global flag varies.
    ASSERT_TRUE(regex.execute(c.pattern, c.subject, false, true, c.global)) << c.pattern;
    EXPECT_EQ(regex.replace(c.replacement), c.result) << c.pattern << " " << c.replacement;
  }
  RegexMatcher regex;
  ASSERT_TRUE(regex.execute(L("文"), L("中文字")));
  // A two-byte local character is replaced whole by a four-byte one, and its neighbours keep their
  // bytes.
  EXPECT_EQ(regex.replace(L("\xF0\x9F\x98\x80")), L("中\xF0\x9F\x98\x80字"));
}

TEST(RegexMatcherTest, ClonesKeepTheirResults) {
  RegexMatcher regex;
  ASSERT_TRUE(regex.execute("\\d", "1 2"));
  // The clone takes its own copy of the results, so running the original again leaves the clone's
  // matches and replace intact.
  auto copy = regex.clone();
  ASSERT_TRUE(regex.execute("x", "y"));
  EXPECT_EQ(copy->matchCount(), 2);
  EXPECT_EQ(copy->matchText(2), "2");
  // Replacing on the clone works on its stored subject "1 2", giving "# #".
  EXPECT_EQ(copy->replace("#"), "# #");
  EXPECT_EQ(regex.matchCount(), 0);
}

TEST(RegexMatcherTest, HostileInputEndsEarlyInsteadOfHanging) {
  RegexMatcher regex;
  // Exponential backtracking: the match limit ends the collection.
  EXPECT_TRUE(regex.execute("(a+)+b", std::string(50000, 'a')));
  EXPECT_EQ(regex.matchCount(), 0);
  // Bytes that are not text still let the rest match.
  EXPECT_TRUE(regex.execute("20[\\d]{6}",
                            "\x81\xFF"
                            "20200720\x80"));
  EXPECT_EQ(AllMatches(regex), (std::vector<LocalText>{"20200720"}));
}

}  // namespace
}  // namespace lumbrin
