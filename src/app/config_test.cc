/*
 * Feeds YAML texts to decodeConfig and files to parseConfig, and compares mostly one string per
 * input: the record rendered in a fixed layout, or the error text. The parameterized tables share
 * a single test body that goes through Decode and Render. Settings that Render leaves out have
 * their own helpers and tables further down, and inputs too large to write out are built by small
 * functions. Only the parseConfig tests touch the file system, in a directory made for each test.
 * No state is carried from one test to the next, so their order does not matter.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace app {
namespace {

// A decoded record in one line: user, password and the list, "-" for an
// absent element.
std::string Render(const config& c) {
  // Shows three members only. A row that sets another key, such as host or reset_limit, sees here
  // no more than that decoding succeeded; the helpers further down render those settings.
  std::string s = "user=" + c.User + " password=" + c.Password + " watch=[";
  for (size_t i = 0; i < c.Watch.size(); ++i) {
    if (i > 0) s += " ";
    // An absent element has to be tested before it is followed. It also renders differently from
    // an item whose fields are both empty: "-" against "{ }", so the tables can tell `- ~` from `-
    // {}`.
    s += c.Watch[i] ? "{" + c.Watch[i]->Name + " " + c.Watch[i]->Addr + "}" : "-";
  }
  return s + "]";
}

// Folding success and failure into one string lets a row state its outcome in a single column. The
// two cannot be confused, since a rendered record starts with "user=" and the error texts in these
// tables start with "yaml:".
std::string Decode(std::string_view bytes) {
  auto r = decodeConfig(bytes);
  return r ? Render(*r) : r.error().text;
}

// A byte string written as a literal, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // The array length counts the NUL the compiler adds, hence N - 1. For "u\0:\0" N is 5 and the
  // result has 4 bytes, while building the string from a plain pointer would stop at the first NUL
  // and give just "u".
  return std::string(s, N - 1);
}

// The input is a std::string and not a pointer because the UTF-16 rows hold NUL bytes and the row
// for excessive depth is built at run time from 10,001 brackets of each kind.
struct Case {
  const char* what;
  std::string input;
  std::string want;  // the rendered record, or the error text
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Holds nothing itself; it only ties the tables to the test body below. Each table is instantiated
// under its own prefix, such as Layout or Merge, and a new table needs a prefix not yet used with
// this class.
class DecodeTest : public testing::TestWithParam<Case> {};

// The comparison is exact, so line numbers, quoting and the order of problems are part of what is
// fixed. Values over 10 bytes, for example, are cut to 7 bytes and three dots: 1234567890 is shown
// whole, 12345678901 as `1234567...`. A change in the wording of an error has to be followed in
// the tables.
TEST_P(DecodeTest, GivesRecordOrExactError) {
  EXPECT_EQ(Decode(GetParam().input), GetParam().want) << GetParam().what << "\n" << GetParam().input;
}

// Rendering of a record in which nothing was set. It repeats the layout written by Render, so the
// two must be changed together.
constexpr char kEmpty[] = "user= password= watch=[]";

// Empty input, missing keys, lenient keys.
INSTANTIATE_TEST_SUITE_P(Layout, DecodeTest, testing::Values(
  Case{"empty file", "", kEmpty},
  Case{"only blanks and comments", "\n   \n# a comment\n \n  # another\n", kEmpty},
  Case{"bare document marker", "---\n", kEmpty},
  Case{"null document", "~\n", kEmpty},
  Case{"null document after marker", "--- null\n", kEmpty},
  Case{"block style",
       "user: root\npassword: s3cret\nwatch:\n  - name: db\n    addr: 10.0.0.5\n  - name: web\n    addr: "
       "fe80::1\n",
       "user=root password=s3cret watch=[{db 10.0.0.5} {web fe80::1}]"},
  Case{"flow style", "{user: a, password: b, watch: [{name: n, addr: x}, {addr: y}]}",
       "user=a password=b watch=[{n x} { y}]"},
  Case{"missing keys stay empty", "password: p\n", "user= password=p watch=[]"},
  Case{"watch without value", "user: u\nwatch:\n", "user=u password= watch=[]"},
  Case{"keys are case-sensitive", "User: x\nuser: y\nWATCH: [1]\n", "user=y password= watch=[]"},
  Case{"unknown keys are skipped unseen",
       "port: 443\nextra: {a: [1, {b: c}]}\nuser: u\nwatch:\n  - name: n\n    comment: [x, y]\n    addr: a\n",
       "user=u password= watch=[{n a}]"},
  Case{"only the first document", "user: a\n---\nuser: [\n", "user=a password= watch=[]"},
  Case{"a key that is not a scalar is skipped", "? [user]\n: x\n? {a: b}\n: y\nuser: z\n",
       "user=z password= watch=[]"},
  Case{"null keys are skipped", "~: x\nuser: y\n", "user=y password= watch=[]"}));

// Scalars in text fields: taken as read, nulls, quoting, !!binary.
INSTANTIATE_TEST_SUITE_P(Texts, DecodeTest, testing::Values(
  Case{"numbers and words stay text", "user: 007\npassword: yes\nwatch: [{name: 0x1F, addr: 1.50}]\n",
       "user=007 password=yes watch=[{0x1F 1.50}]"},
  Case{"plain nulls leave fields empty",
       "user: ~\npassword: null\nwatch:\n- {name: Null, addr: NULL}\n- name:\n  addr: x\n",
       "user= password= watch=[{ } { x}]"},
  Case{"quoted null words are text", "user: \"~\"\npassword: 'null'\nwatch: [{name: \"\", addr: 'NULL'}]\n",
       "user=~ password=null watch=[{ NULL}]"},
  Case{"quoted, literal and folded scalars",
       "user: \"a\\tb\\u00e9\"\npassword: 'it''s'\nwatch:\n- name: |\n    two\n    lines\n  addr: >\n    one\n    line\n",
       "user=a\tb\xc3\xa9 password=it's watch=[{two\nlines\n one line\n}]"},
  Case{"!!binary is Base64-decoded", "user: !!binary |\n  aGVs\n  bG8=\npassword: !!binary \"\"\n",
       "user=hello password= watch=[]"},
  Case{"explicit tags that fit keep the text",
       "user: !!int 0x1F\npassword: !!float 1\nwatch:\n- name: !!str 12\n  addr: !!timestamp 2001-12-14\n"
       "- name: !local x\n  addr: !!bool FALSE\n",
       "user=0x1F password=1 watch=[{12 2001-12-14} {x FALSE}]"},
  Case{"merge key word in a text field is text", "user: <<\n", "user=<< password= watch=[]"},
  Case{"alias of a scalar", "a: &n 10.0.0.9\nwatch: [{name: db, addr: *n}]\n",
       "user= password= watch=[{db 10.0.0.9}]"},
  Case{"alias as a key names its text", "k: &k user\n*k : bob\n", "user=bob password= watch=[]"}));

// The list: absent elements kept, bad items left out.
INSTANTIATE_TEST_SUITE_P(List, DecodeTest, testing::Values(
  Case{"dash without value is an absent element", "watch:\n- name: a\n-\n- ~\n- null\n- name: b\n",
       "user= password= watch=[{a } - - - {b }]"},
  Case{"null watch gives an empty list", "watch: ~\n", kEmpty},
  Case{"empty sequence", "watch: []\n", kEmpty},
  Case{"alias of an absent element", "n: &n ~\nwatch: [*n]\n", "user= password= watch=[-]"},
  Case{"alias of the whole list", "l: &l [{name: a}, ~]\nwatch: *l\n", "user= password= watch=[{a } -]"}));

// Merge keys: own keys win, earlier sources win over later ones.
INSTANTIATE_TEST_SUITE_P(Merge, DecodeTest, testing::Values(
  Case{"merge of a mapping", "base: &b {addr: 10.0.0.1, name: x}\nwatch:\n- <<: *b\n  name: db\n",
       "user= password= watch=[{db 10.0.0.1}]"},
  Case{"own key before the merge still wins", "base: &b {name: x}\nwatch: [{name: db, <<: *b}]\n",
       "user= password= watch=[{db }]"},
  Case{"earlier merge source wins", "a: &a {name: a}\nb: &b {name: b, addr: B}\nwatch: [{<<: [*a, *b]}]\n",
       "user= password= watch=[{a B}]"},
  Case{"inline merge mapping", "<<: {user: u, password: p}\npassword: q\n", "user=u password=q watch=[]"},
  Case{"nested merges", "a: &a {name: a, addr: A}\nb: &b {<<: *a, name: b}\nwatch: [{<<: *b}]\n",
       "user= password= watch=[{b A}]"},
  Case{"merged value shadowed by own key is not decoded", "a: &a {name: [1]}\nwatch: [{<<: *a, name: x}]\n",
       "user= password= watch=[{x }]"},
  Case{"alias of a sequence of mappings", "a: &a {name: a}\nl: &l [*a, {addr: b}]\nwatch: [{<<: *l}]\n",
       "user= password= watch=[{a b}]"},
  Case{"quoted << is an ordinary key", "\"<<\": {user: u}\n", kEmpty}));

// Encodings.
INSTANTIATE_TEST_SUITE_P(Encoding, DecodeTest, testing::Values(
  Case{"UTF-8 byte-order mark is skipped", "\xEF\xBB\xBFuser: \xC3\xA9t\xC3\xA9\n",
       "user=\xC3\xA9t\xC3\xA9 password= watch=[]"},
  Case{"UTF-16 little-endian", Bytes("\xFF\xFEu\0s\0e\0r\0:\0 \0\xE9\0\n\0"),
       "user=\xC3\xA9 password= watch=[]"},
  Case{"UTF-16 big-endian", Bytes("\xFE\xFF\0u\0s\0e\0r\0:\0 \0a\0\n"), "user=a password= watch=[]"},
  Case{"invalid UTF-8", "user: \xC3\x28\n", "yaml: invalid trailing UTF-8 octet"},
  Case{"invalid UTF-8 lead byte", "user: \xFF\n", "yaml: invalid leading UTF-8 octet"},
  Case{"truncated UTF-8", "user: \xE2\x82", "yaml: incomplete UTF-8 octet sequence"},
  Case{"UTF-16 with a lone surrogate", Bytes("\xFF\xFEu\0:\0 \0\x00\xDC"),
       "yaml: unexpected low surrogate area"},
  Case{"UTF-16 of odd length", Bytes("\xFE\xFF\0a\0"), "yaml: incomplete UTF-16 character"},
  Case{"UTF-16 without a mark is read as UTF-8", Bytes("u\0:\0"),
       "yaml: control characters are not allowed"},
  Case{"binary garbage", Bytes("\x7F" "ELF\x02\x01\x01\0\0\0"), "yaml: control characters are not allowed"}));

// Problems collected in document order into one error.
INSTANTIATE_TEST_SUITE_P(Problems, DecodeTest, testing::Values(
  Case{"scalar in place of the list", "user: u\nwatch: db\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `db` into watch list"},
  Case{"mapping in place of the list", "watch: {name: a}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into watch list"},
  Case{"scalar items are left out and reported",
       "watch:\n- 42\n- true\n- 1.5\n- .INF\n- 2001-12-14 21:59:43.10\n- \"42\"\n- <<\n- [a]\n- !foo bar\n",
       "yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!int `42` into watchVm\n"
       "  line 3: cannot unmarshal !!bool `true` into watchVm\n"
       "  line 4: cannot unmarshal !!float `1.5` into watchVm\n"
       "  line 5: cannot unmarshal !!float `.INF` into watchVm\n"
       "  line 6: cannot unmarshal !!timestamp `2001-12...` into watchVm\n"
       "  line 7: cannot unmarshal !!str `42` into watchVm\n"
       "  line 8: cannot unmarshal !!merge `<<` into watchVm\n"
       "  line 9: cannot unmarshal !!seq into watchVm\n"
       "  line 10: cannot unmarshal !foo `bar` into watchVm"},
  Case{"values longer than 10 bytes are cut", "watch: [1234567890, 12345678901, abcdefghijk]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1234567890` into watchVm\n"
       "  line 1: cannot unmarshal !!int `1234567...` into watchVm\n"
       "  line 1: cannot unmarshal !!str `abcdefg...` into watchVm"},
  Case{"collections in text fields", "user: [a]\npassword: {a: b}\nwatch: [{name: [x], addr: {}}]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!map into string\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
  Case{"scalar or sequence as the document", "just text\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config"},
  Case{"sequence as the document", "\n- a\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into config"},
  Case{"repeated top-level key", "user: a\npassword: b\nuser: c\nwatch: [1]\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"user\" already defined at line 1"},
  Case{"repeated keys pair by pair, whatever the quoting", "a: 1\nb: 2\n'a': 3\nb: 4\n\"a\": 5\n",
       "yaml: unmarshal errors:\n"
       "  line 3: mapping key \"a\" already defined at line 1\n"
       "  line 5: mapping key \"a\" already defined at line 1\n"
       "  line 4: mapping key \"b\" already defined at line 2\n"
       "  line 5: mapping key \"a\" already defined at line 3"},
  Case{"repeated key in an item leaves the item out, the rest goes on",
       "watch:\n- name: a\n  name: b\n- 7\nuser: [x]\n",
       "yaml: unmarshal errors:\n"
       "  line 3: mapping key \"name\" already defined at line 2\n"
       "  line 4: cannot unmarshal !!int `7` into watchVm\n"
       "  line 5: cannot unmarshal !!seq into string"},
  Case{"repeated keys in a mapping that is a type error", "user: {a: 1, a: 2}\n",
       "yaml: unmarshal errors:\n  line 1: mapping key \"a\" already defined at line 1"},
  Case{"repeated key text is quoted with escapes",
       "\"q\\\"b\\\\\": 1\n\"q\\\"b\\\\\": 2\n\"t\\t\\a\\x01\\x7f\": 1\n\"t\\t\\a\\x01\\x7f\": 2\n"
       "\"\\u00a0\\u200b\\U000E0001\\u00e9\\U0001F600\": 1\n\"\\u00a0\\u200b\\U000E0001\\u00e9\\U0001F600\": 2\n",
       "yaml: unmarshal errors:\n"
       "  line 2: mapping key \"q\\\"b\\\\\" already defined at line 1\n"
       "  line 4: mapping key \"t\\t\\a\\x01\\x7f\" already defined at line 3\n"
       "  line 6: mapping key \"\\u00a0\\u200b\\U000e0001\xC3\xA9\xF0\x9F\x98\x80\" already defined at line 5"},
  Case{"problem of an alias names the anchor's line", "a: &a [1]\nb: 2\nuser: *a\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  Case{"problem inside a merge source", "a: &a {name: [1]}\nwatch: [{<<: *a}]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  Case{"same field through a key and an alias key", "k: &k user\nuser: a\n*k : b\n",
       "yaml: unmarshal errors:\n  line 3: field user already set in type config"}));

// Failures that end decoding at once, dropping the problems met so far.
INSTANTIATE_TEST_SUITE_P(Fatal, DecodeTest, testing::Values(
  Case{"syntax error only, despite type errors", "user: [a]\nwatch: 42\npassword: \"x\n",
       "yaml: line 3: found unexpected end of stream"},
  Case{"scanner error counts one more", "user: a\n  bad: b\n", "yaml: line 2: mapping values are not allowed in this context"},
  Case{"parser error keeps the mark's line", "user: a\n- b\n", "yaml: line 1: did not find expected key"},
  Case{"line 0 gives the description alone", "user: @x\n", "yaml: found character that cannot start any token"},
  Case{"context mark before problem mark", "watch:\n- name: a\n  addr: [1, 2\n",
       "yaml: line 2: did not find expected ',' or ']'"},
  Case{"tab in indentation", "user: a\n\tpassword: b\n", "yaml: line 2: found a tab character that violates indentation"},
  Case{"explicit tag its text does not fit", "watch: [7]\nuser: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
  Case{"float is not an int", "user: !!int 1.5\n", "yaml: cannot decode !!float `1.5` as a !!int"},
  Case{"yes is not a bool", "user: !!bool yes\n", "yaml: cannot decode !!str `yes` as a !!bool"},
  Case{"int is not a timestamp", "user: !!timestamp 12\n", "yaml: cannot decode !!int `12` as a !!timestamp"},
  Case{"null tag on text", "user: !!null abc\n", "yaml: cannot decode !!str `abc` as a !!null"},
  Case{"tag checked in an unknown-field-free position", "watch: [!!float abcdefghijklmno]\n",
       "yaml: cannot decode !!str `abcdefghijklmno` as a !!float"},
  Case{"bad Base64", "watch: [1]\nuser: !!binary aGVsbG8\n", "yaml: !!binary value contains invalid base64 data"},
  Case{"bad Base64 character", "user: !!binary aGV*bG8=\n", "yaml: !!binary value contains invalid base64 data"},
  Case{"merge of a scalar", "watch: [{<<: 1}]\n", "yaml: map merge requires map or sequence of maps as the value"},
  Case{"merge of a sequence with a scalar", "a: &a {name: a}\n<<: [*a, x]\n",
       "yaml: map merge requires map or sequence of maps as the value"},
  Case{"undefined anchor", "user: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
  Case{"undefined anchor before a syntax error", "user: *x\npassword: [\n", "yaml: unknown anchor 'x' referenced"},
  Case{"anchor that contains its own alias", "user: u\n<<: &t {password: p, <<: *t}\n",
       "yaml: anchor 't' value contains itself"},
  Case{"whole document contains itself", "&t {user: a, <<: *t}\n", "yaml: anchor 't' value contains itself"},
  Case{"too deep", std::string(10001, '[') + std::string(10001, ']'), "yaml: exceeded max depth of 10000"}));

// The password's value never shows in an error text; every other field's
// does, and the rest of the text stays as it is.
INSTANTIATE_TEST_SUITE_P(Secret, DecodeTest, testing::Values(
  Case{"password with a tag it does not fit", "password: !!int Secr3t\n",
       "yaml: cannot decode !!str `******` as a !!int"},
  Case{"password through an alias", "p: &p !!float Secr3t\npassword: *p\n",
       "yaml: cannot decode !!str `******` as a !!float"},
  Case{"password through a merge key", "<<: {password: !!bool Secr3t}\n",
       "yaml: cannot decode !!str `******` as a !!bool"},
  Case{"empty password", "password: !!int ''\n", "yaml: cannot decode !!null `******` as a !!int"},
  Case{"user keeps its value", "user: !!int Secr3t\npassword: !!int Secr3t\n",
       "yaml: cannot decode !!str `Secr3t` as a !!int"},
  Case{"watched name keeps its value", "watch: [{name: !!null Secr3t}]\npassword: !!int x\n",
       "yaml: cannot decode !!str `Secr3t` as a !!null"},
  Case{"well-typed password is taken", "password: !!str Secr3t\n", "user= password=Secr3t watch=[]"},
  // The password's value is kept by its node: through an alias no other key
  // takes it, and no text shows it, wherever the anchor stands.
  Case{"alias of the password for a number", "password: &p Secr3tValue\nreset_limit: *p\n",
       "yaml: unmarshal errors:\n  line 1: the value of password cannot be used for another key"},
  Case{"alias of the password for the host and a machine",
       "password: &p Secr3t\nhost: *p\nwatch: [{name: db, addr: *p}]\n",
       "yaml: unmarshal errors:\n  line 1: the value of password cannot be used for another key\n"
       "  line 1: the value of password cannot be used for another key"},
  Case{"password that aliases another key's value", "user: &u Secr3t\npassword: *u\n",
       "yaml: unmarshal errors:\n  line 1: the value of password cannot be used for another key"},
  Case{"password's anchor under a key that fails its tag", "reset_limit: &p !!int Secr3t\npassword: *p\n",
       "yaml: cannot decode !!str `******` as a !!int"},
  Case{"password under a key that is an alias", "k: &k password\ns: &s Secr3t\n*k : *s\nhost: *s\n",
       "yaml: unmarshal errors:\n  line 2: the value of password cannot be used for another key"},
  Case{"password under a !!binary key", "s: &s Secr3t\n!!binary cGFzc3dvcmQ= : *s\nhost: *s\n",
       "yaml: unmarshal errors:\n  line 1: the value of password cannot be used for another key"},
  Case{"alias of the password in a merge source", "password: &p Secr3t\nwatch: [{<<: {name: *p}}]\n",
       "yaml: unmarshal errors:\n  line 1: the value of password cannot be used for another key"},
  Case{"same text without an alias is taken", "password: Secr3t\nuser: Secr3t\n",
       "user=Secr3t password=Secr3t watch=[]"}));

// The anchored text is first met as an unknown key, and only the next line makes the same node the
// password. The key is expected to be masked all the same, so the masking cannot depend on the
// password being read first. The record itself still gets the real text.
TEST(DecodeSecret, AKeyThatIsThePasswordsAnchorIsNotShown) {
  auto cfg = decodeConfig("&p Secr3t : 1\npassword: *p\n");
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(cfg->Password, "Secr3t");
  // Has to stop the test on a wrong size, because the next line reads element 0.
  ASSERT_EQ(cfg->UnknownKeys.size(), 1u);
  EXPECT_EQ(cfg->UnknownKeys[0].Key, "******");
}

// The alias bomb built from merge keys: nine levels of ten merges each would
// expand to a billion values.
std::string MergeBomb() {
  // Each level names the one below it ten times, so following a9 down to a0 would visit a0 10^9
  // times, while the text itself stays under 1 KiB. The limit therefore cannot rest on the size of
  // the input.
  std::string s = "a0: &a0 {name: x, addr: y}\n";
  for (int i = 1; i <= 9; ++i) {
    // Levels are written from the bottom up because an alias may only refer to an anchor that
    // stands before it. Level 1 reads "a1: &a1 {<<: [*a0, *a0, ...]}".
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) s += (k ? ", *a" : "*a") + std::to_string(i - 1);
    s += "]}\n";
  }
  return s + "watch: [*a9]\n";
}

// Also guards the running time: the error has to come while the merges are being followed, since a
// full expansion would not end in any useful time.
TEST(DecodeAliasingTest, MergeBombEndsWithExcessiveAliasing) {
  EXPECT_EQ(Decode(MergeBomb()), "yaml: document contains excessive aliasing");
}

TEST(DecodeAliasingTest, ModerateAliasingIsAllowed) {
  // 2,000 items that are all the same alias: half the decoded values come
  // from aliases, well within the ratio.
  std::string s = "vm: &vm {name: db, addr: 10.0.0.5}\nwatch: [*vm";
  // Starts at 1 because the text already holds the first alias; 1,999 more make the 2,000 items
  // checked below.
  for (int i = 1; i < 2000; ++i) s += ", *vm";
  s += "]\n";
  auto r = decodeConfig(s);
  ASSERT_TRUE(r) << r.error().text;
  // Must stop the test if the count is wrong, as the next line reads the last element, index 1999.
  // Looking at the last one shows that the copies are still filled in at the end of the list.
  ASSERT_EQ(r->Watch.size(), 2000u);
  EXPECT_EQ(r->Watch[1999]->Addr, "10.0.0.5");
}

TEST(DecodeAliasingTest, RepeatedCopiesOfAHugeTextAreExcessive) {
  // Each alias copies 1 MiB of text into the record; 100 of them pass the
  // limit on text copied by aliases before memory grows with the expansion.
  std::string s = "s: &s " + std::string(1 << 20, 'x') + "\nwatch: [{name: *s}";
  // Adds 99 items to the one already there. The input stays a little over 1 MiB, while the record
  // would need about 100 MiB for the names. The number of values is small here, so this is about
  // the bytes copied and not about how many values come from aliases.
  for (int i = 1; i < 100; ++i) s += ", {name: *s}";
  s += "]\n";
  EXPECT_EQ(Decode(s), "yaml: document contains excessive aliasing");
}

// A chain of anchors each merging the one before; plain items keep the share
// of values from aliases under the ratio.
std::string MergeChain(int length) {
  // For length 2 the anchors are a0 with the two fields, a1 merging a0 and a2 merging a1. The list
  // then holds four empty items and *a2, which renders as four times "{ }" and then "{x y}": the
  // fields have come up through both links.
  std::string s = "a0: &a0 {name: x, addr: y}\n";
  for (int i = 1; i <= length; ++i)
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" + std::to_string(i - 1) + "}\n";
  s += "watch: [";
  // Two empty items for each link, so this padding grows with the chain and the depth limit, not
  // the aliasing ratio, is what a long chain meets. Fewer of them could change which error the
  // test sees.
  for (int i = 0; i < 2 * length; ++i) s += "{}, ";
  return s + "*a" + std::to_string(length) + "]\n";
}

TEST(DecodeDepthTest, MergeChainsAreFollowedUpToTheLimit) {
  // Each link nests an alias and its mapping.
  std::string got = Decode(MergeChain(400));
  // 400 links at two levels each are 800, below the limit of 1000. The last item must show x and
  // y, which exist only in a0, so the whole chain was followed. On failure just the first 200
  // characters are printed, as the line holds 801 items.
  EXPECT_TRUE(got.ends_with(" { } { } {x y}]")) << got.substr(0, 200);
  EXPECT_EQ(Decode(MergeChain(600)), "yaml: line 103: exceeded max depth of 1000");
}

TEST(DecodeBadInputTest, HugeScalarIsCutInTheProblem) {
  // 20 MiB in one plain scalar. The problem text must carry 7 of those bytes and three dots, so
  // its length does not grow with the value.
  std::string s = "watch:\n- " + std::string(20 << 20, 'a') + "\n";
  EXPECT_EQ(Decode(s), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `aaaaaaa...` into watchVm");
}

TEST(DecodeBadInputTest, DeepBlockNestingFails) {
  std::string s;
  // Each "- " on the same line opens a sequence inside the one before it, so this short loop nests
  // 20,000 deep, twice the limit of 10000.
  for (int i = 0; i < 20000; ++i) s += "- ";
  EXPECT_EQ(Decode(s + "x\n"), "yaml: exceeded max depth of 10000");
  // The same nesting under an unknown key: x is not a setting, yet its value must still be parsed
  // and so meets the limit. Starting on the third line also brings the line number into the text,
  // which the error for the first line above does not have.
  EXPECT_EQ(Decode("user: u\nx:\n" + s + "x\n"), "yaml: line 3: exceeded max depth of 10000");
}

TEST(DecodeBadInputTest, ManyRepeatedKeysAreCapped) {
  std::string s;
  // Problems are counted for each pair of equal keys and not for each repeated key: three equal
  // keys give 3 pairs, 200 give 200 * 199 / 2 = 19,900. Without a cap the error text would grow
  // with the square of the input.
  for (int i = 0; i < 200; ++i) s += "a: 1\n";
  std::string got = Decode(s);
  // 200 equal keys make 19,900 pairs.
  EXPECT_TRUE(got.starts_with("yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1\n"));
  // Of the 19,900 pairs 10,000 are listed, and the closing line counts the other 9,900.
  EXPECT_TRUE(got.ends_with("\n  ... and 9900 more")) << got.substr(got.size() - 100);
}

// The value is kept as written, port and brackets included; the decoder does not split it or check
// its form. An unquoted IPv6 address works because in YAML a colon inside a plain scalar ends a
// key only when a blank or the line's end follows.
TEST(DecodeHostTest, IsATextField) {
  struct {
    const char* input;
    const char* host;  // or the error text
  } cases[] = {
      {"user: u\n", ""},
      {"host:\n", ""},
      {"host: esxi2.example.org:8443\n", "esxi2.example.org:8443"},
      {"host: 2001:db8::7\n", "2001:db8::7"},
      {"host: \"[2001:db8::7]:443\"\n", "[2001:db8::7]:443"},
      // Unquoted, brackets make a YAML sequence.
      {"host: [2001:db8::7]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"host: a\nhost: b\n", "yaml: unmarshal errors:\n  line 2: mapping key \"host\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    EXPECT_EQ(r ? r->Host : r.error().text, c.host) << c.input;
  }
}

// The reset settings of a decoded record, in seconds, or the error text.
std::string DecodeResetSettings(std::string_view bytes) {
  // Used in place of Render for the settings that decide about resets, again with the error text
  // standing in for the record when decoding fails.
  auto r = decodeConfig(bytes);
  if (!r) return r.error().text;
  // A duration<double> counts in seconds, and to_string prints six decimals, so one hour becomes
  // "3600.000000". The largest duration, 2562047h47m16.854775807s, comes out as 9223372036.854776:
  // digits below a microsecond are not compared.
  auto secs = [](std::chrono::nanoseconds d) { return std::to_string(std::chrono::duration<double>(d).count()); };
  const resetRules& rules = r->Rules;
  // The limit has three outcomes that must stay apart: "-" when the key is absent or null, 0 when
  // it is written as 0, and a larger number. Printing an absent limit as 0 would hide a mix-up of
  // the first two.
  std::string s = "grace=" + secs(rules.BootGrace) + " limit=" +
                  (rules.ResetLimit ? std::to_string(*rules.ResetLimit) : "-") + " window=" + secs(rules.ResetWindow) +
                  " guard=" + (rules.NetworkGuard ? "on" : "off") + " items=[";
  // Both an absent element and an item without a value of its own give "-;". The element is tested
  // first, since its settings can only be read when it exists.
  for (const auto& vm : r->Watch) s += vm && vm->Settings.BootGrace ? secs(*vm->Settings.BootGrace) + ";" : "-;";
  return s + "]";
}

// Null values leave the defaults in place, so an empty reset_window still gives 3600 seconds. A
// bare whole number is taken as seconds, while 1.5 without a unit is refused. In the second row
// item b shows "-" although boot_grace is 120s at the top: decoding does not copy the general
// value into the items. The window's lower bound is inclusive, with 59s999ms refused and 60
// accepted.
TEST(DecodeResetSettingsTest, DefaultsValuesAndProblems) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"user: u\nwatch: [{name: a}]\n",
       "grace=0.000000 limit=- window=3600.000000 guard=off items=[-;]"},
      {"boot_grace: 120s\nreset_limit: 3\nreset_window: 1h\nnetwork_guard: true\n"
       "watch:\n- {name: a, boot_grace: 10m}\n- {name: b}\n",
       "grace=120.000000 limit=3 window=3600.000000 guard=on items=[600.000000;-;]"},
      {"boot_grace: 90\nreset_limit: 0\nreset_window: 30m\nnetwork_guard: yes\n",
       "grace=90.000000 limit=0 window=1800.000000 guard=on items=[]"},
      {"boot_grace:\nreset_limit: ~\nreset_window: null\nnetwork_guard:\n",
       "grace=0.000000 limit=- window=3600.000000 guard=off items=[]"},
      {"boot_grace: 2 minutes\nreset_limit: -1\nreset_window: 1.5\nnetwork_guard: maybe\n"
       "watch: [{name: a, boot_grace: [1]}]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `2 minutes` into duration\n"
       "  line 2: cannot unmarshal !!int `-1` into uint\n"
       "  line 3: cannot unmarshal !!float `1.5` into duration\n"
       "  line 4: cannot unmarshal !!str `maybe` into bool\n"
       "  line 5: cannot unmarshal !!seq into duration"},
      // A window shorter than one cycle would count no reset at all.
      {"reset_limit: 1\nreset_window: 0s\n",
       "reset_window: 0s is shorter than one cycle (1m); the reset limit would count no reset"},
      {"reset_window: 59s999ms\n",
       "reset_window: 59s999ms is shorter than one cycle (1m); the reset limit would count no reset"},
      {"reset_window: 60\n", "grace=0.000000 limit=- window=60.000000 guard=off items=[]"},
      // The largest durations the parser reads are taken as written.
      {"boot_grace: 2562047h47m16.854775807s\nreset_window: 2562047h47m16.854775807s\n",
       "grace=9223372036.854776 limit=- window=9223372036.854776 guard=off items=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeResetSettings(c.input), c.want) << c.input;
}

// The two error rows differ in the level that fails. A lone address in place of the list is
// reported against "address list", and a list inside the list against "string", because each
// element is decoded as a text. Zone suffixes such as %eth0 and host names pass through unchanged.
TEST(DecodeGuardAddressesTest, AListOfAddressesEmptyWhenAbsent) {
  struct {
    const char* input;
    std::string want;  // the addresses joined by "|", or the error text
  } cases[] = {
      {"user: u\n", ""},
      {"network_guard_addresses:\n", ""},
      {"network_guard_addresses: [192.0.2.1, gw.example.org, \"fe80::1%eth0\"]\n",
       "192.0.2.1|gw.example.org|fe80::1%eth0"},
      {"network_guard_addresses:\n  - 10.0.0.1\n", "10.0.0.1"},
      {"network_guard_addresses: 192.0.2.1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `192.0.2.1` into address list"},
      {"network_guard_addresses: [[a]]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    // Has to start empty for each row: the loop below writes "|" only once something has been
    // collected, so a single address comes out without a separator.
    std::string got;
    if (!r) got = r.error().text;
    else
      for (const auto& a : r->Rules.NetworkGuardAddresses) got += (got.empty() ? "" : "|") + a;
    EXPECT_EQ(got, c.want) << c.input;
  }
}

// A file in a fresh directory of its own, removed afterwards.
class ParseConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set only after mkdtemp has succeeded, so TearDown is never given the bare template as the
    // directory to remove.
    dir_ = tmpl;
  }
  // The path goes into a shell command without quotes, so the template in SetUp has to stay free
  // of blanks and characters special to the shell.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. The content is therefore on disk before the path is returned and
    // parseConfig opens it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(ParseConfigTest, ReadsAndDecodesTheFile) {
  auto r = parseConfig(Write("config.yaml", "user: u\nwatch: [{name: db, addr: 10.0.0.5}]\n"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(Render(*r), "user=u password= watch=[{db 10.0.0.5}]");
}

TEST_F(ParseConfigTest, FileErrorsNameTheCallAndTheFile) {
  EXPECT_EQ(parseConfig(dir_ + "/missing.yaml").error().text,
            "open " + dir_ + "/missing.yaml: no such file or directory");
  // A directory can be opened for reading, and it is the read that fails, so the text names "read"
  // here and "open" for the missing file above.
  EXPECT_EQ(parseConfig(dir_).error().text, "read " + dir_ + ": is a directory");
}

// File errors carry the path, decoding errors do not: parseConfig hands on the text of
// decodeConfig without a prefix. A caller that wants the file's name in the message has to add it.
TEST_F(ParseConfigTest, DecodingErrorsComeUnchanged) {
  EXPECT_EQ(parseConfig(Write("c.yaml", "watch: db\n")).error().text,
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `db` into watch list");
}

TEST_F(ParseConfigTest, ReadsFilesLargerThanOneChunk) {
  // Long enough to need several reads. The name is compared whole, so a piece lost or read twice
  // between two reads would change its length and fail the test.
  std::string name(300000, 'n');
  auto r = parseConfig(Write("big.yaml", "watch: [{name: " + name + "}]\n"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Watch.at(0)->Name, name);
}

// The field itself decides which words count: yes and off are accepted here, though an explicit
// !!bool tag on yes is refused in the Fatal table. The number 1 is not taken as true, and an empty
// value keeps the default.
TEST(ParallelPingTest, IsAYesOrNoThatIsOffWhenAbsent) {
  struct {
    const char* input;
    std::string want;
  } cases[] = {
      {"user: u\n", "false"},
      {"parallel_ping:\n", "false"},
      {"parallel_ping: true\n", "true"},
      {"parallel_ping: yes\n", "true"},
      {"parallel_ping: off\n", "false"},
      {"parallel_ping: 1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"watch: [{name: a}]\nparallel_ping: [x]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into bool"},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    EXPECT_EQ(r ? (r->ParallelPing ? "true" : "false") : r.error().text, c.want) << c.input;
  }
}

// Two different checks refuse a bad count. The value -1 does not fit the type and is reported as a
// YAML problem with its line. The value 0 fits but would start nothing, so it gets a sentence of
// its own that names the key and has no "yaml:" in front.
TEST(ParallelResetsTest, IsACountOfOneOrMoreThatIsThirtyTwoWhenAbsent) {
  struct {
    const char* input;
    std::string want;
  } cases[] = {
      {"user: u\n", "32"},
      {"parallel_resets:\n", "32"},
      {"parallel_resets: 1\n", "1"},
      {"parallel_resets: 100\n", "100"},
      {"parallel_resets: 0\n", "parallel_resets: 0 would start no reset; give 1 or more"},
      {"parallel_resets: -1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `-1` into uint"},
      {"parallel_resets: many\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `many` into uint"},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    EXPECT_EQ(r ? std::to_string(r->ParallelResets) : r.error().text, c.want) << c.input;
  }
}

// Four rows switch on one setting alone, so a key that set a neighbour's field would show up as a
// letter in the wrong place. The last row checks that four problems of the same kind are collected
// in order and that decoding does not stop at the first.
TEST(DecodeLookSettingsTest, EachIsAYesOrNoThatIsOffWhenAbsent) {
  struct {
    const char* input;
    std::string want;  // power, heartbeat, screenshot, events
  } cases[] = {
      {"user: u\n", "----"},
      {"power_check: true\n", "p---"},
      {"heartbeat_check: yes\n", "-h--"},
      {"screenshot_before_reset: on\n", "--s-"},
      {"host_events: true\n", "---e"},
      {"power_check: true\nheartbeat_check: true\nscreenshot_before_reset: true\nhost_events: true\n", "phse"},
      {"power_check:\nhost_events: off\n", "----"},
      {"power_check: 1\nheartbeat_check: [x]\nscreenshot_before_reset: maybe\nhost_events: {a: b}\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1` into bool\n"
       "  line 2: cannot unmarshal !!seq into bool\n"
       "  line 3: cannot unmarshal !!str `maybe` into bool\n"
       "  line 4: cannot unmarshal !!map into bool"},
  };
  for (const auto& c : cases) {
    auto r = decodeConfig(c.input);
    // Each setting has a fixed position, so "-h--" means the heartbeat check alone. The first
    // piece is made a std::string because two string literals cannot be joined with +.
    std::string got = r ? std::string(r->Look.PowerCheck ? "p" : "-") + (r->Look.HeartbeatCheck ? "h" : "-") +
                              (r->Look.ScreenshotBeforeReset ? "s" : "-") + (r->Look.HostEvents ? "e" : "-")
                        : r.error().text;
    EXPECT_EQ(got, c.want) << c.input;
  }
}

}  // namespace
// The settings that tell the operator, rendered, or the error text.
std::string DecodeTellSettings(std::string_view bytes) {
  // As with the other helpers, the error must be handled before the record is read, because a
  // failed result holds no record.
  auto r = decodeConfig(bytes);
  if (!r) return r.error().text;
  std::string s = std::string("journal=") + (r->Tell.Journal ? "on" : "off") + " metrics=" + r->Tell.MetricsFile +
                  " hook=[";
  // Every argument is closed with ";", which keeps the borders visible: "ops team" appears as one
  // argument with a blank in it, and an empty list gives "[]".
  for (const auto& a : r->Tell.OnEvent) s += a + ";";
  return s + "]";
}

// on_event is a list of arguments, not a command line, so a plain string is refused instead of
// being split into words. Only its first element has to be an absolute path: "--to" passes as a
// later argument, while tell.sh and bin/tell fail as programs. An empty list is accepted and means
// no hook, the same as leaving the key out.
TEST(DecodeTellSettingsTest, DefaultsValuesAndProblems) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"user: u\n", "journal=off metrics= hook=[]"},
      {"journal: true\nmetrics_file: /var/lib/prometheus/node-exporter/vmkeeper.prom\n"
       "on_event: [/usr/local/bin/tell, --to, \"ops team\"]\n",
       "journal=on metrics=/var/lib/prometheus/node-exporter/vmkeeper.prom hook=[/usr/local/bin/tell;--to;ops team;]"},
      {"journal: no\non_event:\n  - /bin/echo\n", "journal=off metrics= hook=[/bin/echo;]"},
      {"journal:\nmetrics_file:\non_event:\n", "journal=off metrics= hook=[]"},
      {"on_event: []\n", "journal=off metrics= hook=[]"},
      {"on_event: tell.sh\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `tell.sh` into argument list"},
      {"on_event: [tell.sh, x]\n", "on_event: the program must be an absolute path: tell.sh"},
      {"on_event: [bin/tell]\n", "on_event: the program must be an absolute path: bin/tell"},
      {"journal: maybe\nmetrics_file: [a]\non_event: [/bin/x, {a: b}]\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `maybe` into bool\n"
       "  line 2: cannot unmarshal !!seq into string\n"
       "  line 3: cannot unmarshal !!map into string"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTellSettings(c.input), c.want) << c.input;
}

}  // namespace app
