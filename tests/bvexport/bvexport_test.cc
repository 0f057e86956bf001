// BVEXPORT end to end: areas built by the tests are exported and read back
// by consumers this project did not write (Python's mailbox and email
// modules, jq); the command line, failures, busy messages and a writer
// storing messages while the export runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bvset/captured_run.h"
#include "core/brevel.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "run_bvexport.h"
#include "util/area_builder.h"
#include "util/stored_message_fixture.h"
#include "util/temp_dir.h"

namespace brevel::bvexport {
namespace {

using testing::AreaBuilder;
using testing::MakeHeader;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::RunCommand;
using testing::ShellQuote;
using testing::StoredMsg;
using testing::TempDir;
using testing::WriteStoredMsg;

// The exit code starts at -1 so that a run that never set it cannot pass for a success.
struct ExportRun {
  int exit_code = -1;
  std::string out, err;
};

// BVEXPORT in-process, standard output and standard error captured.
ExportRun Export(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"bvexport"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after `words` is complete, because a vector that grows moves its
  // strings and would leave earlier pointers dangling.
  for (std::string& word : words) argv.push_back(word.data());
  // The closing null pointer is what a real argv has; it is not counted in the argument count
  // passed below.
  argv.push_back(nullptr);
  char* out_buffer = nullptr;
  char* err_buffer = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE* out = open_memstream(&out_buffer, &out_size);
  FILE* err = open_memstream(&err_buffer, &err_size);
  ExportRun run;
  run.exit_code = RunBvexport(static_cast<int>(words.size()), argv.data(), out, err);
  // A memory stream brings its buffer pointer and size up to date only on a flush or close, so
  // both streams are closed before the results are read.
  fclose(out);
  fclose(err);
  run.out.assign(out_buffer, out_size);
  run.err.assign(err_buffer, err_size);
  // The buffers of `open_memstream` belong to the caller and outlive the streams.
  free(out_buffer);
  free(err_buffer);
  return run;
}

// Takes the bytes as they are, NULs included, so that a file can be compared with captured output.
std::string FileText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The names in a directory, sorted.
std::string Listing(const std::string& dir) {
  std::string names;
  // The option -A also shows names that begin with a dot, so a hidden temporary file left behind
  // would change the listing. Only names are listed; a changed content has to be checked
  // separately.
  RunCommand("ls -A " + ShellQuote(dir), &names);
  return names;
}

// Reads an mbox with Python's mailbox module and every message with the
// email module's current policy, which decodes encoded words, addresses,
// dates and the body's charset, and records every defect it finds.  One
// JSON line per message: the From and To display names and addresses, the
// subject, the date, the defects and the body with the mboxrd quoting
// taken off.
const char kReadMbox[] = R"PY(
import email, email.policy, json, mailbox, re, sys
box = mailbox.mbox(sys.argv[1], create=False)
for key in box.iterkeys():
    msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
    defects = [str(d) for d in msg.defects]
    for name in msg.keys():
        defects += [name + ': ' + str(d) for d in msg[name].defects]
    who = lambda h: [msg[h].addresses[0].display_name, msg[h].addresses[0].addr_spec]
    body = re.sub(r'(?m)^>(>*From )', r'\1', msg.get_content())
    print(json.dumps(who('From') + who('To') + [str(msg['Subject']), msg['Date'].datetime.isoformat(),
                     msg.get('Message-ID'), msg.get('In-Reply-To'), defects, body], ensure_ascii=False))
)PY";

std::string ReadMboxWithPython(const TempDir& dir, const std::string& mbox) {
  const std::string script = dir.File("read_mbox.py");
  // The size less one leaves out the NUL that ends the array, which Python would find in its
  // source.
  testing::WriteFileBytes(script, std::vector<uint8_t>(kReadMbox, kReadMbox + sizeof kReadMbox - 1));
  std::string output;
  // Standard error is joined to the output, so a Python traceback shows up in the failure message.
  EXPECT_EQ(RunCommand("python3 " + ShellQuote(script) + " " + ShellQuote(mbox) + " 2>&1", &output), 0)
      << output;
  return output;
}

// The area that the consumers read back: CP437 and CP866 texts, a name
// that needs quoting, mbox "From " lines, soft line ends, kludges at the
// end of a text, and a byte that no character stands for.
void BuildMixedArea(const std::string& base) {
  AreaBuilder b;
  MessageSpec german;
  // The literal is split before the final e because e is a hex digit and would otherwise become
  // part of the escape \xE1.
  german.header = MakeHeader("Joe Sysop", "Anna Bell",
                             "Gr\x81\xE1"
                             "e",
                             MakeStamp(1994, 3, 7, 13, 5, 22));
  german.header.orig_addr = NetAddress{2, 250, 1, 3};
  german.header.dest_addr = NetAddress{2, 250, 2, 0};
  german.header.attributes = 0x0101;
  // There is no CHRS kludge here, so this message is read as CP437, the charset that the JSON test
  // expects for it. TZUTC gives its mail date the zone +0200.
  german.control = "\x01MSGID: 2:250/1.3 1A2B3C4D\x01PID: Test 1\x01TZUTC: 0200";
  // 0x8D appears in both its roles: before CR it is a soft line end and disappears, between m and
  // x it is the letter i grave. Of the last two lines one begins with "From " and one is already
  // quoted, so both need one more '>' in an mbox.
  german.text =
      "Gr\x81\xE1"
      "e aus\x8d\rBerlin, m\x8d"
      "x.\rFrom the harbour\r>From the sea\r";
  b.AddMessage(german);

  MessageSpec russian;
  russian.header = MakeHeader("\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2", "All", "\x8f\xe0\xa8\xa2\xa5\xe2",
                              MakeStamp(2011, 6, 15, 10, 0, 0));
  russian.header.orig_addr = NetAddress{2, 5020, 1, 0};
  russian.header.dest_addr = NetAddress{2, 5020, 0, 0};
  // REPLY names the MSGID of the first message with its serial in lower case, so the In-Reply-To
  // of this message must equal the Message-ID of that one.
  russian.control =
      "\x01"
      "AREA:RU.TEST\x01"
      "CHRS: CP866 2\x01MSGID: 2:5020/1 0000abcd\x01REPLY: 2:250/1.3 1a2b3c4d";
  // The text begins with EN (0x8D) and its second line ends in one.
  russian.text = "\x8d\xa5\xe2\r\x8e\x8d\r";
  b.AddMessage(russian);

  MessageSpec odd;
  // The subject mixes letters beyond ASCII with "=?x?=", which a mail reader could take for an
  // encoded word unless the export encodes it.
  odd.header = MakeHeader("Joe \"Ace\" Smith", "Eve", "caf\xC3\xA9 =?x?= \xD0\x96\xD0\x96",
                          MakeStamp(1999, 12, 31, 23, 59, 58));
  odd.header.orig_addr = NetAddress{1, 104, 7, 0};
  odd.header.dest_addr = NetAddress{1, 104, 8, 0};
  odd.control =
      "\x01"
      "CHRS: UTF-8 4";
  // 0xFF occurs in no UTF-8 text and becomes the one replaced byte of this area. SEEN-BY and PATH
  // close the text without a final line end; an mbox turns them into header fields, while JSON
  // keeps them in the text.
  odd.text = "caf\xC3\xA9 \xFF ok\r\rSEEN-BY: 104/7 8\r\x01PATH: 104/7";
  b.AddMessage(odd);
  b.Write(base);
}

TEST(BvexportConsumers, PythonReadsEveryMessageOfTheMbox) {
  TempDir dir;
  const std::string base = dir.File("mixed");
  BuildMixedArea(base);
  const std::string mbox = dir.File("mixed.mbox");
  std::string err;
  // This runs the built program as a process of its own, unlike `Export`, so its real start and
  // its writing to disk are covered too. Without the mbox the rest of the test has nothing to
  // read, hence the assertion.
  ASSERT_EQ(RunCommand(std::string(BVEXPORT_PATH) + " " + ShellQuote(base) + " --output " + ShellQuote(mbox) +
                           " 2>&1",
                       &err),
            0)
      << err;
  // The mbox goes to a file, so the captured text must be this one note: it counts the 0xFF of the
  // third message and nothing from the other two.
  EXPECT_EQ(err, "bvexport: 1 bytes could not be converted and became U+FFFD\n");

  const std::string expected =
      R"(["Joe Sysop", "Joe.Sysop@p3.f1.n250.z2.fidonet.org", "Anna Bell", "Anna.Bell@f2.n250.z2.fidonet.org", )"
      R"("Grüße", "1994-03-07T13:05:22+02:00", "<1a2b3c4d@p3.f1.n250.z2.fidonet.org>", null, [], )"
      R"("Grüße aus\nBerlin, mìx.\nFrom the harbour\n>From the sea\n"])"
      "\n"
      R"(["Иван Петров", "=D0=98=D0=B2=D0=B0=D0=BD.=D0=9F=D0=B5=D1=82=D1=80=D0=BE=D0=B2@f1.n5020.z2.fidonet.org", )"
      R"("All", "All@f0.n5020.z2.fidonet.org", "Привет", "2011-06-15T10:00:00", )"
      R"("<0000abcd@f1.n5020.z2.fidonet.org>", "<1a2b3c4d@p3.f1.n250.z2.fidonet.org>", [], "Нет\nОН\n"])"
      "\n"
      R"(["Joe \"Ace\" Smith", "\"Joe.\\\"Ace\\\".Smith\"@f7.n104.z1.fidonet.org", "Eve", "Eve@f8.n104.z1.fidonet.org", )"
      R"("café =?x?= ЖЖ", "1999-12-31T23:59:58", null, null, [], "café � ok\n\n"])"
      "\n";
  // A single comparison covers the number of messages, their order, each decoded field and the
  // empty defect lists.
  EXPECT_EQ(ReadMboxWithPython(dir, mbox), expected);

  // "-0000" (local time of no known zone) reads as a time without a zone.
  // The kludges as header fields; those at the end of the text left the body.
  const std::string text = FileText(mbox);
  // These are looked up in the raw file because the Python script takes one '>' off each quoted
  // line and prints none of the X-FTN fields.
  for (const char* field :
       {"X-FTN-MSGID: 2:250/1.3 1A2B3C4D\n", "X-FTN-PID: Test 1\n", "X-FTN-TZUTC: 0200\n",
        "X-FTN-Flags: PVT LOC\n", "X-FTN-AREA: RU.TEST\n", "X-FTN-CHRS: CP866 2\n",
        "X-FTN-SEEN-BY: 104/7 8\n", "X-FTN-PATH: 104/7\n", "\n>From the harbour\n>>From the sea\n"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(text.find("SEEN-BY: 104/7 8\n\n"), std::string::npos) << "SEEN-BY stays out of the body";
}

// A paragraph kept as one line, as FidoNet editors write them, longer
// than a line of an Internet message may be: the body goes
// quoted-printable, every line of the mbox stays short, and Python reads
// back the same text.
TEST(BvexportConsumers, ALongLineMakesTheBodyQuotedPrintable) {
  TempDir dir;
  const std::string base = dir.File("long");
  std::string paragraph;      // as stored, CP437
  std::string expected_line;  // as read back, UTF-8
  for (int i = 0; paragraph.size() < 1500; ++i) {
    // Each 13th piece, starting with the first, is "From here on ". The paragraph therefore begins
    // with a line that needs quoting, and quoted-printable may break it again right before another
    // "From ". The '=' in the other pieces has to be escaped, or Python would read it as the start
    // of a code.
    paragraph += i % 13 == 0 ? "From here on " : "w\x94rds = more ";  // 0x94: o umlaut
    expected_line += i % 13 == 0 ? "From here on " : "w\xC3\xB6rds = more ";
  }
  // The blank before the soft line end must survive: quoted-printable readers may drop blanks at
  // the end of a line unless they are encoded.
  paragraph += "end \x8d\r";
  AreaBuilder b;
  MessageSpec message = testing::Msg("Long Writer", "All", "Paragraphs", paragraph + "From the start\r\r");
  message.header.orig_addr = NetAddress{2, 250, 1, 0};
  b.AddMessage(message);
  b.AddMessage(testing::Msg("Short", "All", "Next", "Short.\r"));
  b.Write(base);
  const std::string mbox = dir.File("long.mbox");
  const ExportRun run = Export({base, "--output", mbox});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string text = FileText(mbox);
  EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\n"), std::string::npos);
  // The encoding is chosen for each message, so one long paragraph does not turn the short message
  // into quoted-printable.
  EXPECT_NE(text.find("Content-Transfer-Encoding: 8bit\n"), std::string::npos) << "the short message";
  size_t line_start = 0;
  // Measures each line up to its newline, header lines as well as bodies.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', line_start)) {
    EXPECT_LE(at - line_start, 78u) << text.substr(line_start, at - line_start);
    line_start = at + 1;
  }
  const std::string read = ReadMboxWithPython(dir, mbox);
  const std::string first = read.substr(0, read.find('\n'));
  // The search begins at the empty defect list, so it proves both that Python found no defects and
  // that the body starts right there. The doubled backslashes stand for the two characters with
  // which JSON writes a newline.
  EXPECT_NE(first.find("[], \"" + expected_line + "end \\nFrom the start\\n\\n\"]"), std::string::npos)
      << first;
  // Two messages must give two lines. A "From " line left unquoted at a line start could make
  // Python see an additional message.
  EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), 2);
}

TEST(BvexportConsumers, JqReadsEveryJsonLine) {
  TempDir dir;
  const std::string base = dir.File("mixed");
  BuildMixedArea(base);
  const std::string jsonl = dir.File("mixed.jsonl");
  std::string output;
  // Standard error is dropped here because the area holds one byte that cannot be converted, and
  // the note about it is expected.
  ASSERT_EQ(RunCommand(std::string(BVEXPORT_PATH) + " --format=jsonl " + ShellQuote(base) + " --output " +
                           ShellQuote(jsonl) + " 2>/dev/null",
                       &output),
            0);
  // The filter picks the fields into an array in a fixed order, so the order of the keys in the
  // export does not matter. jq fails on a line that is not valid JSON.
  ASSERT_EQ(
      RunCommand("jq -c '[.number, .uid, .from_name, .orig_addr.point, .to_name, .subject, .written_at, "
                 ".charset, .flags, .kludges, .text]' " +
                     ShellQuote(jsonl) + " 2>&1",
                 &output),
      0)
      << output;
  // JSON stays closer to the stored message than the mbox does: kludges are listed as they were
  // written, and SEEN-BY and PATH stay in the text with their control character. The time is the
  // stored local one without a zone, although the first message has a TZUTC. The last text has no
  // newline at its end because its last line had no line end.
  EXPECT_EQ(
      output,
      R"([1,1,"Joe Sysop",3,"Anna Bell","Grüße","1994-03-07T13:05:22","CP437",["PVT","LOC"],)"
      R"(["MSGID: 2:250/1.3 1A2B3C4D","PID: Test 1","TZUTC: 0200"],)"
      R"("Grüße aus\nBerlin, mìx.\nFrom the harbour\n>From the sea\n"])"
      "\n"
      R"([2,2,"Иван Петров",0,"All","Привет","2011-06-15T10:00:00","CP866",[],)"
      R"(["AREA:RU.TEST","CHRS: CP866 2","MSGID: 2:5020/1 0000abcd","REPLY: 2:250/1.3 1a2b3c4d"],"Нет\nОН\n"])"
      "\n"
      R"([3,3,"Joe \"Ace\" Smith",0,"Eve","café =?x?= ЖЖ","1999-12-31T23:59:58","UTF-8",[],["CHRS: UTF-8 4"],)"
      R"("café � ok\n\nSEEN-BY: 104/7 8\n\u0001PATH: 104/7"])"
      "\n");
}

// A *.MSG directory: zones and points from INTL and FMPT, a CP866 text
// that begins with EN right after its kludges, a date text of 2011 with
// no packed stamps, and a gap in the numbers.
TEST(BvexportConsumers, MsgDirectoryThroughTheLibrary) {
  TempDir dir;
  const std::string area = dir.File("netmail");
  ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
  StoredMsg first;
  first.from = "Sergey";
  first.to = "Joe";
  first.subject = "\x8d\xa0 \xa2\xe1\xe2\xe0\xa5\xe7\xe3";  // "На встречу"
  first.date_text = "15 Jun 11  10:00:00";
  // The stored header has only net and node. Zone 2 comes from INTL, which names the destination
  // before the origin, and point 4 from FMPT, so the sender's address becomes p4.f1.n5020.z2.
  first.orig_net = 5020;
  first.orig_node = 1;
  first.dest_net = 250;
  first.dest_node = 2;
  first.body =
      "\x01INTL 2:250/2 2:5020/1\r\x01"
      "FMPT 4\r\x01"
      "CHRS: CP866 2\r\x8d\xa5\xe2\r";
  // The NUL that ends a stored text is added on its own, because assigning a literal would stop at
  // it.
  first.body += '\0';
  WriteStoredMsg(area + "/1.msg", first);
  StoredMsg third;
  third.subject = "Third";
  third.body = "Plain.\r";
  third.body += '\0';
  WriteStoredMsg(area + "/3.msg", third);

  const std::string mbox = dir.File("netmail.mbox");
  std::string output;
  // Ends the test at once if the export fails and prints what the program said, since the mbox is
  // read next.
  ASSERT_EQ(RunCommand(std::string(BVEXPORT_PATH) + " --type msg " + ShellQuote(area) + " --output " +
                           ShellQuote(mbox) + " 2>&1",
                       &output),
            0)
      << output;
  EXPECT_EQ(
      ReadMboxWithPython(dir, mbox),
      R"(["Sergey", "Sergey@p4.f1.n5020.z2.fidonet.org", "Joe", "Joe@f2.n250.z2.fidonet.org", "На встречу", )"
      R"("2011-06-15T10:00:00", null, null, [], "Нет\n"])"
      "\n"
      R"(["Joe Sender", "Joe.Sender@f1.n250.z1.fidonet.org", "Sysop", "Sysop@f2.n104.z1.fidonet.org", "Third", )"
      R"("1994-03-07T13:05:22", null, null, [], "Plain.\n"])"
      "\n");

  const ExportRun json = Export({"--type", "msg", "--format", "jsonl", area});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("{\"number\":1,\"uid\":1,"), std::string::npos);
  // Number and uid are taken from the file name, so 3 follows 1 and the gap is not closed. The
  // newline in front makes sure that the record starts a line.
  EXPECT_NE(json.out.find("\n{\"number\":3,\"uid\":3,"), std::string::npos);
}

TEST(BvexportArgs, RefusedCommandLinesNameTheArgument) {
  TempDir dir;
  const std::string base = dir.File("area");
  // The area exists and is empty, so a refusal below can only come from the arguments.
  AreaBuilder().Write(base);
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "no area named"},
      {{base, "--bogus"}, "unknown option '--bogus'"},
      {{"-q", base}, "unknown option '-q'"},
      {{base, "extra"}, "surplus argument 'extra'"},
      {{base, "--type"}, "option '--type' needs a value"},
      {{base, "--output="}, "option '--output' needs a value"},
      {{base, "--type", "tape"}, "unknown area type 'tape' (native or msg)"},
      {{"--format=xml", base}, "unknown format 'xml' (mbox or jsonl)"},
      {{"--typo=msg", base}, "unknown option '--typo=msg'"},
  };
  for (const auto& c : cases) {
    const ExportRun run = Export(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.reason;
    EXPECT_EQ(run.out, "") << c.reason;
    // Searching backwards from position 0 tests for a prefix: the reason comes first and the usage
    // follows right after it, while the rest of the usage text is left open.
    ASSERT_EQ(run.err.rfind(std::string("bvexport: ") + c.reason + "\nusage: bvexport <area>", 0), 0u)
        << run.err;
  }
  // Help and version wherever they stand, on standard output, exit code 0.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {base, "--bogus", "-h"}, {"--format", "jsonl", "--help"}}) {
    // The second command line asks for help after an unknown option, and the request for help
    // wins.
    const ExportRun run = Export(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("usage: bvexport <area> [--type native|msg] [--format mbox|jsonl]\n", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
  const ExportRun version = Export({base, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "BVEXPORT  Brevel Message Area Export Utility, Version 1.11.\n");
  // "--" ends the options: an area whose name begins with '-'.
  const ExportRun dashed = Export({"--", "-area"});
  // The complaint about the area is the proof: taken as an option, "-area" would have been
  // reported as an unknown one, with the usage below it.
  EXPECT_EQ(dashed.exit_code, 1);
  EXPECT_EQ(dashed.err, "bvexport: cannot open area '-area': no such area\n");
}

TEST(BvexportFailures, NothingClaimsToBeWholeAfterAFailure) {
  TempDir dir;
  const std::string good = dir.File("good");
  BuildMixedArea(good);
  const std::string damaged = dir.File("damaged");
  {
    AreaBuilder b;
    b.AddMessage(testing::Msg("A", "B", "one", "1\r"));
    const size_t second = b.AddMessage(testing::Msg("A", "B", "two", "2\r"));
    b.AddMessage(testing::Msg("A", "B", "three", "3\r"));
    // The wrong id spoils the second frame only. Message 1 can still be read, so the failure comes
    // after the export has begun and not when the area is opened.
    b.EditFrame(second, [](native::FrameHeader& f) { f.id = 0x12345678; });
    b.Write(damaged);
  }
  const std::string output = dir.File("out.mbox");
  // The old content marks the output file: if it is still there, a failed export has not touched
  // the file.
  testing::WriteFileBytes(output, {'o', 'l', 'd'});
  // Taken when the areas and the old output are in place, so that a difference later can only be
  // something an export left behind.
  const std::string before = Listing(dir.path());

  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{dir.File("missing"), "--output", output}, "cannot open area '%s/missing': no such area"},
      {{damaged, "--output", output}, "message 2 of '%s/damaged' cannot be read (library error 2)"},
      {{good, "--charset", "NO-SUCH-SET", "--output", output}, "unknown charset 'NO-SUCH-SET'"},
      {{good, "--output", dir.File("no/such/dir/out")},
       "cannot create a file in %s/no/such/dir: no such directory"},
      {{good, "--output", dir.path()}, "cannot write %s: is a directory"},
  };
  for (const auto& c : cases) {
    const ExportRun run = Export(c.args);
    std::string error = c.error;
    // The path of the temporary directory is known only at run time, so the texts carry %s for it.
    // No text has more than one, and the charset message has none.
    const size_t at = error.find("%s");
    if (at != std::string::npos) error.replace(at, 2, dir.path());
    EXPECT_EQ(run.exit_code, 1) << error;
    EXPECT_EQ(run.err, "bvexport: " + error + "\n");
    EXPECT_EQ(run.out, "");
    // Checked in each case, also where the output was to go elsewhere.
    EXPECT_EQ(FileText(output), "old") << error;
    EXPECT_EQ(Listing(dir.path()), before) << "no temporary file left: " << error;
  }

  // The disk fills up while the export is written: the old file stays, no
  // temporary file is left, exit code 1.
  platform::FaultEnv fault;
  fault.Plan(1, platform::kFaultWrite, platform::FaultKind::kShortWrite);
  {
    // The fault reaches the export because `Export` runs inside this process; a program started
    // through the shell would not see it. The block ends the replacement before the files are
    // checked and the export is repeated.
    platform::ScopedEnv scoped(&fault);
    const ExportRun run = Export({good, "--output", output});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "bvexport: cannot write " + output + ": no space left on the disk\n");
  }
  // Shows that the planned fault was really met and that the error did not have another cause.
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(FileText(output), "old");
  EXPECT_EQ(Listing(dir.path()), before);

  // The same export without a fault replaces the old file whole.
  const ExportRun run = Export({good, "--output", output});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Writing to a file and writing to standard output must give the same bytes.
  EXPECT_EQ(FileText(output), Export({good}).out);
  // The envelope line shows the stored time 13:05:22 as it is; the zone from TZUTC is not
  // subtracted.
  EXPECT_EQ(FileText(output).rfind("From Joe.Sysop@p3.f1.n250.z2.fidonet.org Mon Mar  7 13:05:22 1994\n", 0),
            0u);
}

// An output named like a file of the area would be renamed over it.
TEST(BvexportFailures, TheOutputIsNeverAFileOfTheArea) {
  TempDir dir;
  const std::string base = dir.File("Mail");
  BuildMixedArea(base);
  const std::string msg_area = dir.File("netmail");
  ASSERT_EQ(mkdir(msg_area.c_str(), 0755), 0);
  StoredMsg stored;
  stored.body = std::string("Text.\r") + '\0';
  WriteStoredMsg(msg_area + "/1.msg", stored);
  const std::vector<uint8_t> data = ReadFileBytes(base + ".bvd");
  const std::vector<uint8_t> message = ReadFileBytes(msg_area + "/1.msg");
  const std::string before = Listing(dir.path());
  const std::string relative_dir = dir.path() + "/./";
  // Other spellings of the area's directory: through "..", through a link.
  TempDir elsewhere;
  const std::string link = elsewhere.File("link");
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{base}, base + ".bvd"},
      {{base}, relative_dir + "mail.BVI"},
      {{base + ".bvd"}, dir.path() + "//Mail.bvl"},
      {{"--type", "msg", msg_area}, msg_area + "/1.MSG"},
      {{"--type", "msg", msg_area + "/"}, msg_area + "/./7.msg"},
      {{base}, msg_area + "/../Mail.bvd"},
      {{base}, link + "/MAIL.bvi"},
      {{base}, link + "/Mail.bvl"},
      {{"--type", "msg", msg_area}, msg_area + "/../netmail/1.msg"},
      {{"--type", "msg", msg_area}, link + "/netmail/2.msg"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", c.output});
    const ExportRun run = Export(args);
    EXPECT_EQ(run.exit_code, 1) << c.output;
    EXPECT_EQ(run.err, "bvexport: the output " + c.output + " is a file of the area itself\n");
  }
  EXPECT_EQ(ReadFileBytes(base + ".bvd"), data);
  EXPECT_EQ(ReadFileBytes(msg_area + "/1.msg"), message);
  EXPECT_EQ(Listing(dir.path()), before);
  // Beside the area is fine.
  EXPECT_EQ(Export({base, "--output", base + ".mbox"}).exit_code, 0);
  EXPECT_EQ(Export({"--type", "msg", msg_area, "--output", msg_area + "/export.txt"}).exit_code, 0);
}

TEST(BvexportFailures, AnOutputThatIsASymbolicLinkIsReplacedNotFollowed) {
  TempDir dir;
  const std::string base = dir.File("area");
  BuildMixedArea(base);
  const std::string victim = dir.File("victim");
  testing::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
  const std::string link = dir.File("out.mbox");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const ExportRun run = Export({base, "--output", link});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FileText(victim), "keep");
  // `lstat` looks at the name itself, while `stat` would follow a link and report a regular file
  // even if the link were still there.
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The export stands under the name of the link, while the file that the link pointed to still
  // says "keep".
  EXPECT_EQ(FileText(link), Export({base}).out);
}

// An export written again over an earlier one keeps its permissions
// (private netmail stays private), and a file planted under the temporary
// name is passed by, never written through or replaced.
TEST(BvexportFailures, AnExportWrittenAgainKeepsItsPermissionsAndTakesOverNoFile) {
  TempDir dir;
  const std::string base = dir.File("area");
  BuildMixedArea(base);
  const std::string out = dir.File("private.mbox");
  testing::WriteFileBytes(out, {'o', 'l', 'd'});
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  const std::string planted = dir.File(".private.mbox.bvexport-0");
  testing::WriteFileBytes(planted, {'m', 'i', 'n', 'e'});
  const ExportRun run = Export({base, "--output", out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FileText(out), Export({base}).out);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FileText(planted), "mine");
}

TEST(BvexportArgs, ANativeAreaMayBeNamedByItsDataOrIndexFile) {
  TempDir dir;
  const std::string base = dir.File("area");
  BuildMixedArea(base);
  const std::string whole = Export({base}).out;
  // Without this check two empty exports would compare as equal below.
  ASSERT_NE(whole, "");
  // The extension is recognised in either case and taken off, so .BVI leads to the same area as
  // .bvd.
  for (const char* extension : {".bvd", ".BVI"}) {
    const ExportRun run = Export({base + extension});
    EXPECT_EQ(run.exit_code, 0) << extension;
    EXPECT_EQ(run.out, whole) << extension;
  }
  // An extension that is not one of the area's stays part of the name, so no such area is found.
  const ExportRun other = Export({base + ".xyz"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "bvexport: cannot open area '" + base + ".xyz': no such area\n");
}

// Bytes and modification times of every file of the area, one line each.
std::string FilesAndTimes(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "missing " + path;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The modification time shows a rewrite that put the same bytes back, and the bytes show what
    // changed. The nanoseconds are not padded to nine digits, which does not matter as the text is
    // only compared.
    out += path + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::string(bytes.begin(), bytes.end()) + "\n";
  }
  return out;
}

TEST(BvexportLiveArea, TheAreaIsOnlyRead) {
  TempDir dir;
  const std::string base = dir.File("area");
  BuildMixedArea(base);
  const std::string msg_area = dir.File("netmail");
  ASSERT_EQ(mkdir(msg_area.c_str(), 0755), 0);
  StoredMsg stored;
  stored.body = std::string("\x01MSGID: 1:2/3 4\rText.\r") + '\0';
  WriteStoredMsg(msg_area + "/1.msg", stored);
  WriteStoredMsg(msg_area + "/2.msg", stored);
  const std::vector<std::string> files = {base + ".bvd", base + ".bvi", msg_area + "/1.msg",
                                          msg_area + "/2.msg"};
  const std::string before = FilesAndTimes(files);
  // Both directories are listed, so a lock or temporary file left beside the native area or among
  // the messages would be noticed.
  const std::string listing = Listing(dir.path()) + Listing(msg_area);
  for (const char* format : {"mbox", "jsonl"}) {
    EXPECT_EQ(Export({base, "--format", format}).exit_code, 0);
    // No output file is named, so the export goes to standard output and the listing has no reason
    // to change.
    EXPECT_EQ(Export({"--type", "msg", msg_area, "--format", format}).exit_code, 0);
  }
  EXPECT_EQ(FilesAndTimes(files), before);
  EXPECT_EQ(Listing(dir.path()) + Listing(msg_area), listing);
}

// What another program does to message 2 while the export walks the
// area: replaces it (its frame marked as being replaced), or kills it (the
// link the export follows leads to a free frame).
TEST(BvexportLiveArea, ABusyOrKilledMessageIsSkippedAndNamed) {
  const struct {
    bool killed;
    const char* note;
  } cases[] = {
      {false, "bvexport: message 2 is being changed by another program; skipped\n"},
      {true, "bvexport: message 2 is gone; skipped\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string base = dir.File("busy");
    AreaBuilder b;
    const size_t first = b.AddMessage(testing::Msg("A", "B", "one", "1\r"));
    MessageSpec second = testing::Msg("A", "B", "two", "2\r");
    // The busy message keeps its place in the chain and only its frame type differs, so the export
    // can step over it to message 3.
    if (!c.killed) second.frame_type = native::FRAME_TYPE_UPDATE;
    b.AddMessage(second);
    b.AddMessage(testing::Msg("A", "B", "three", "3\r"));
    if (c.killed) {
      // The first message's link is turned to a free frame that holds no message. This is what an
      // export sees when message 2 is killed after the link to it was read.
      const size_t free = b.AddFree(40);
      b.EditFrame(first, [&b, free](native::FrameHeader& f) { f.next_frame = b.Offset(free); });
    }
    // Writes the area only now, since the frames are edited while they are still in the builder.
    b.Write(base);
    const ExportRun run = Export({base, "--format", "jsonl"});
    // A skipped message is no failure, in contrast to the damaged frame above, which ends the
    // export with exit code 1.
    EXPECT_EQ(run.exit_code, 0) << c.note;
    EXPECT_EQ(run.err, std::string(c.note) + "bvexport: 1 of 3 messages skipped\n");
    EXPECT_NE(run.out.find("\"subject\":\"one\""), std::string::npos) << c.note;
    EXPECT_EQ(run.out.find("\"subject\":\"two\""), std::string::npos) << c.note;
    // Message 3 must still be found in the second case, although the link followed from message 1
    // no longer leads to it.
    EXPECT_NE(run.out.find("\"subject\":\"three\""), std::string::npos) << c.note;
  }
}

// The number and UID of every line of a JSON-lines export, and its subject.
struct ExportedLine {
  uint32_t number, uid;
  std::string subject;
};
std::vector<ExportedLine> ExportedLines(const std::string& jsonl) {
  std::vector<ExportedLine> lines;
  size_t at = 0;
  while (at < jsonl.size()) {
    const size_t end = jsonl.find('\n', at);
    const std::string line = jsonl.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? jsonl.size() : end + 1;
    const auto field = [&line](const std::string& key) {
      const size_t from = line.find("\"" + key + "\":");
      return from == std::string::npos ? std::string() : line.substr(from + key.size() + 3);
    };
    const std::string subject = field("subject");
    lines.push_back({static_cast<uint32_t>(std::strtoul(field("number").c_str(), nullptr, 10)),
                     static_cast<uint32_t>(std::strtoul(field("uid").c_str(), nullptr, 10)),
                     subject.size() > 1 ? subject.substr(1, subject.find('"', 1) - 1) : ""});
  }
  return lines;
}

// A chain that skips a message (the link after message 2 leads to message
// 4) and an index that names every frame: the export never passes off a
// message as another, drops one or writes one twice, and exit code 0
// means every message is there.
TEST(BvexportDamagedArea, AChainThatSkipsAMessageIsNeverExportedWrong) {
  TempDir dir;
  const std::string base = dir.File("skip");
  AreaBuilder b;
  std::vector<size_t> frames;
  for (int i = 1; i <= 5; ++i) frames.push_back(b.AddMessage(testing::Msg("A", "B", "msg " + std::to_string(i), "x\r")));
  b.EditFrame(frames[1], [&b, &frames](native::FrameHeader& f) { f.next_frame = b.Offset(frames[3]); });
  b.Write(base);
  const ExportRun run = Export({base, "--format", "jsonl"});
  std::vector<std::string> subjects;
  for (const ExportedLine& line : ExportedLines(run.out)) {
    EXPECT_EQ(line.subject, "msg " + std::to_string(line.uid)) << "number " << line.number;
    subjects.push_back(line.subject);
  }
  const std::set<std::string> distinct(subjects.begin(), subjects.end());
  EXPECT_EQ(distinct.size(), subjects.size()) << run.out;
  if (run.exit_code == 0) {
    EXPECT_EQ(subjects.size(), 5u) << run.err;
  } else {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot be read"), std::string::npos) << run.err;
  }
}

// Stores `count` messages through the library, as a tosser would, each in
// an exclusive section of its own; exits 0 when every one was stored.
[[noreturn]] void StoreMessages(const std::string& base, int count, useconds_t pause = 0) {
  InitRecord init = {};
  LibraryInit(&init);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) _exit(10);
  for (int i = 0; i < count; ++i) {
    MsgHandle* msg = nullptr;
    for (int attempt = 0; attempt < 50 && msg == nullptr; ++attempt) {
      msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
    }
    if (msg == nullptr) _exit(11);
    MessageHeader header =
        MakeHeader("Writer", "All", "live " + std::to_string(i), MakeStamp(2001, 1, 2, 3, 4, 6));
    const std::string text = "Stored while the export ran.\r";
    if (area->ops->WriteMessage(msg, 0, &header, reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size()), 0,
                                nullptr) != 0) {
      _exit(12);
    }
    if (area->ops->CloseMessage(msg) != 0) _exit(13);
    if (pause != 0) usleep(pause);
  }
  if (area->ops->CloseArea(area) != 0) _exit(14);
  _exit(0);
}

// An area of `count` messages "old 0", "old 1", ... with the text `text`.
void WriteOldMessages(const std::string& base, size_t count, const std::string& text) {
  AreaBuilder b;
  for (size_t i = 0; i < count; ++i) b.AddMessage(testing::Msg("Old", "All", "old " + std::to_string(i), text));
  b.Write(base);
}

size_t CountEntries(const std::string& mbox) {
  // The first entry has no blank line before it and is counted by itself; the later ones are found
  // by the blank line in front of "From ". No body in this test has a line that begins with "From
  // ", so a hit is an entry.
  size_t entries = mbox.rfind("From ", 0) == 0 ? 1 : 0;
  for (size_t at = mbox.find("\n\nFrom "); at != std::string::npos; at = mbox.find("\n\nFrom ", at + 1))
    ++entries;
  return entries;
}

// A writer stores messages while the export runs again and again: the
// writer is never kept out, and every export is a whole mbox of at least
// the messages that were there before.
TEST(BvexportLiveArea, AWriterStoresMessagesWhileTheExportRuns) {
  constexpr size_t kBefore = 40;
  constexpr int kStored = 150;
  TempDir dir;
  const std::string base = dir.File("live");
  WriteOldMessages(base, kBefore, "Old.\r");

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) StoreMessages(base, kStored);

  int status = 0;
  int exports = 0;
  bool writer_done = false;
  while (!writer_done && exports < 30) {
    std::string mbox;
    const int code = RunCommand(std::string(BVEXPORT_PATH) + " " + ShellQuote(base) + " 2>/dev/null", &mbox);
    EXPECT_EQ(code, 0);
    EXPECT_GE(CountEntries(mbox), kBefore);
    EXPECT_LE(CountEntries(mbox), kBefore + kStored);
    EXPECT_EQ(mbox.substr(mbox.size() - 2), "\n\n") << "every entry ends whole";
    ++exports;
    writer_done = waitpid(writer, &status, WNOHANG) == writer;
  }
  if (!writer_done) {
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_GE(exports, 1);

  const ExportRun after = Export({base, "--format", "jsonl"});
  EXPECT_EQ(after.exit_code, 0);
  size_t lines = 0;
  for (char c : after.out) lines += c == '\n';
  EXPECT_EQ(lines, kBefore + kStored);
  EXPECT_NE(after.out.find("\"subject\":\"live 149\""), std::string::npos);
}

// The UIDs of the messages of a native area, in number order.
std::vector<uint32_t> UidsNow(const std::string& base) {
  std::vector<uint32_t> uids;
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) return uids;
  if (area->ops->LockArea(area) == 0) {
    for (uint32_t n = 1; n <= area->num_msg; ++n) uids.push_back(area->ops->NumberToUid(area, n));
    area->ops->UnlockArea(area);
  }
  area->ops->CloseArea(area);
  return uids;
}

// A full area: every message the writer stores purges the oldest.  Each
// export, made while the writer runs, holds each message once, in UID
// order and with its own UID, and every message that was there from its
// start to its end: each message still there just after the export, up to
// the newest the export holds.
TEST(BvexportLiveArea, APurgingWriterNeverMakesTheExportDropOrRepeatAMessage) {
  constexpr uint32_t kBefore = 3000;
  constexpr int kStored = 300;
  TempDir dir;
  const std::string base = dir.File("full");
  WriteOldMessages(base, kBefore, std::string(200, 'o') + "\r");
  {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(SetAreaLimitsChecked(area, kBefore, 0, 0), 0);
    ASSERT_EQ(area->ops->CloseArea(area), 0);
  }
  InitRecord init = {};
  LibraryInit(&init);
  // A message a millisecond: the writer is still storing through several
  // exports.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) StoreMessages(base, kStored, 1000);

  int status = 0;
  bool writer_done = false;
  for (int exports = 0; !writer_done && exports < 100; ++exports) {
    std::string jsonl;
    const std::string errors = dir.File("errors");
    ASSERT_EQ(RunCommand(std::string(BVEXPORT_PATH) + " " + ShellQuote(base) + " --format jsonl 2>" +
                             ShellQuote(errors),
                         &jsonl),
              0)
        << FileText(errors);
    const std::vector<uint32_t> after = UidsNow(base);
    std::set<uint32_t> exported;
    uint32_t last_uid = 0;
    for (const ExportedLine& line : ExportedLines(jsonl)) {
      const bool old = line.subject.rfind("old ", 0) == 0;
      const uint32_t uid = old ? 1 + static_cast<uint32_t>(std::stoul(line.subject.substr(4)))
                               : kBefore + 1 + static_cast<uint32_t>(std::stoul(line.subject.substr(5)));
      EXPECT_EQ(line.uid, uid) << line.subject;
      EXPECT_GT(uid, last_uid) << "out of order or twice: " << line.subject;
      last_uid = uid;
      exported.insert(uid);
    }
    for (const uint32_t uid : after) {
      if (uid <= last_uid) {
        EXPECT_EQ(exported.count(uid), 1u) << "UID " << uid << " was there throughout";
      }
    }
    if (::testing::Test::HasFailure()) break;
    writer_done = waitpid(writer, &status, WNOHANG) == writer;
  }
  if (!writer_done) {
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  LibraryTerm();
}

}  // namespace
}  // namespace brevel::bvexport
