// The sync summary as the front ends take it from a daemon's socket: which documents are
// refused, what a taken one becomes (known members only, in order, malformed problems counted
// instead of listed, strings made valid UTF-8, caps), and the document in words for a terminal.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "host.h"
#include "vapra_summary.h"

namespace {

// The re-built document's text, or "refused <code>".
std::string Parsed(const std::string &text)
{
    // Starts as null, and a refused text must leave it so: a caller never receives a document
    // together with an error code.
    json_object *doc = nullptr;
    int rc = Summary_Parse(text.data(), text.size(), &doc);
    if (rc != 0) {
        EXPECT_EQ(nullptr, doc);
        return "refused " + std::to_string(rc);
    }
    // Copied into a string of its own before the document is released, so the result does not
    // depend on the document's lifetime.
    std::string out = HostDoc_To_String(doc);
    json_object_put(doc);
    return out;
}

// What follows the state when a document holds nothing else: counts are 0, lists are empty, times
// and the reason are null. The tests compare text, so the order of the members here is part of
// what they check. The closing brace belongs to the object that Empty() opens.
const char kEmptyRest[] =
    "\"files_in_sync\":0,\"pending_upload\":0,\"pending_download\":0,\"bytes_pending\":0,"
    "\"last_in_sync\":null,\"progress\":{\"files_done\":0,\"files_total\":0,\"bytes_done\":0,"
    "\"bytes_total\":0},\"problems\":[],\"problems_more\":0,\"held_deletions\":[],"
    "\"halt_reason\":null,\"updated\":null}";

std::string Empty(const std::string &state) { return "{\"state\":\"" + state + "\"," + kEmptyRest; }

// The second argument is raw JSON placed right after the array, so it must bring its own leading
// comma, as in ,"problems_more":5.
std::string WithProblems(const std::string &problems, const std::string &more = "")
{
    return "{\"state\":\"syncing\",\"problems\":[" + problems + "]" + more + "}";
}

// The listed problems and problems_more of a re-built document, as text.
std::string ProblemsOf(const std::string &text)
{
    json_object *doc = nullptr;
    if (Summary_Parse(text.data(), text.size(), &doc) != 0)
        return "refused";
    // Both are borrowed from doc and go away with it. Only doc is released, after their text has
    // been copied.
    json_object *problems = nullptr, *more = nullptr;
    json_object_object_get_ex(doc, "problems", &problems);
    json_object_object_get_ex(doc, "problems_more", &more);
    std::string out = std::string(HostDoc_To_String(problems)) + " more " + HostDoc_To_String(more);
    json_object_put(doc);
    return out;
}

}  // namespace

// One wrong member at the top level or in progress refuses the whole document, always with
// -EBADMSG. This is stricter than the treatment of single problems and held deletions, which are
// skipped when malformed while the rest is taken.
TEST(SummaryParse, RefusesWhatIsNoSummary)
{
    // Twenty nested objects. They end up under the member "x", which is unknown and would simply
    // be dropped, so the refusal can only come from the depth of the nesting.
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 20; ++i)
        deep += "}";
    // The reason alone is as long as VAPRA_MAX_SUMMARY, so the text as a whole is over it. A long
    // reason in a smaller document is shortened and taken, which means it is the size of the input
    // that is refused here.
    std::string big = "{\"state\":\"in_sync\",\"halt_reason\":\"" + std::string(VAPRA_MAX_SUMMARY, 'x') + "\"}";
    // The row built with an explicit length holds the 19 characters of a valid document and one
    // zero byte, 20 in all. Without the length the string would end before the zero byte and be
    // accepted. That row and the one with two documents in a row show that nothing may follow the
    // closing brace.
    const std::vector<std::string> refused = {
        "",
        "not json",
        "[]",
        "\"in_sync\"",
        "{}",
        "{\"state\":\"hacked\"}",
        "{\"state\":5}",
        "{\"state\":\"in_sync\"} {\"state\":\"in_sync\"}",
        "{\"state\":\"in_sync\",\"files_in_sync\":\"12\"}",
        "{\"state\":\"in_sync\",\"files_in_sync\":-1}",
        "{\"state\":\"in_sync\",\"files_in_sync\":1.5}",
        "{\"state\":\"in_sync\",\"files_in_sync\":true}",
        "{\"state\":\"in_sync\",\"bytes_pending\":9007199254740992}",  // 2^53: a script rounds it
        "{\"state\":\"in_sync\",\"bytes_pending\":99999999999999999999999}",
        "{\"state\":\"in_sync\",\"last_in_sync\":\"yesterday\"}",
        "{\"state\":\"in_sync\",\"updated\":-5}",
        "{\"state\":\"in_sync\",\"progress\":[1,2]}",
        "{\"state\":\"in_sync\",\"progress\":{\"files_done\":-2}}",
        "{\"state\":\"in_sync\",\"problems\":{}}",
        "{\"state\":\"in_sync\",\"problems_more\":\"3\"}",
        "{\"state\":\"in_sync\",\"held_deletions\":\"cloud\"}",
        "{\"state\":\"halted\",\"halt_reason\":5}",
        std::string("{\"state\":\"in_sync\"}\0", 20),
        "{\"state\":\"in_sync\",\"x\":" + deep + "}",
        big,
    };
    // The message shows at most 200 characters, since one of the rows is larger than the size
    // limit.
    for (const std::string &text : refused)
        EXPECT_EQ("refused " + std::to_string(-EBADMSG), Parsed(text)) << text.substr(0, 200);
}

TEST(SummaryParse, RebuildsKnownMembersOnly)
{
    // Every state is taken; absent members get their empty values.
    for (const char *state :
         {"in_sync", "syncing", "waiting_for_folder", "halted", "held", "signed_out", "stopped", "error"})
        EXPECT_EQ(Empty(state), Parsed(std::string("{\"state\":\"") + state + "\"}")) << state;
    // Summary_Empty must write the same text as parsing a document that has only a state, so that
    // front ends can treat both alike. The unique_ptr is a temporary that lives until the
    // comparison is over, which keeps the text valid for that long and then releases the object.
    EXPECT_EQ(Empty("stopped"),
              HostDoc_To_String(std::unique_ptr<json_object, decltype(&json_object_put)>(Summary_Empty("stopped"),
                                                                                         json_object_put)
                                    .get()));

    // A full document in another member order, with members nobody knows (dropped at every level)
    // and nulls where counts may be absent.
    std::string full =
        "{\"updated\":1700000100,\"extra\":\"<script>alert(1)</script>\",\"state\":\"held\","
        "\"files_in_sync\":1234,\"pending_upload\":12,\"pending_download\":3,\"bytes_pending\":3400000,"
        "\"last_in_sync\":1700000000,\"progress\":{\"files_done\":40,\"files_total\":120,\"bytes_done\":"
        "1200000,\"bytes_total\":null,\"speed\":9},\"problems\":[{\"path\":\"/a/<b>.bin\",\"side\":\"nas\","
        "\"kind\":\"too_large\",\"text\":\"over 5 GB\",\"since\":1699999000,\"copy\":\"/x\",\"html\":\"<i>\"},"
        "{\"path\":\"/doc.txt\",\"side\":\"cloud\",\"kind\":\"conflict_copy\",\"text\":null,\"copy\":"
        "\"/doc (conflict).txt\"}],\"problems_more\":7,\"held_deletions\":[{\"side\":\"cloud\",\"count\":3,"
        "\"paths\":[\"/x\"]}],\"halt_reason\":null}";
    // Besides the unknown members, "copy" is dropped from the too_large problem, because only a
    // conflict_copy carries one. The null bytes_total becomes 0 and the null text an empty string,
    // while the missing "since" is written as null. "updated" came first in the input and moves to
    // the end.
    EXPECT_EQ(
        "{\"state\":\"held\",\"files_in_sync\":1234,\"pending_upload\":12,\"pending_download\":3,"
        "\"bytes_pending\":3400000,\"last_in_sync\":1700000000,\"progress\":{\"files_done\":40,"
        "\"files_total\":120,\"bytes_done\":1200000,\"bytes_total\":0},\"problems\":[{\"path\":\"/a/<b>.bin\","
        "\"side\":\"nas\",\"kind\":\"too_large\",\"text\":\"over 5 GB\",\"since\":1699999000},{\"path\":"
        "\"/doc.txt\",\"side\":\"cloud\",\"kind\":\"conflict_copy\",\"text\":\"\",\"since\":null,\"copy\":"
        "\"/doc (conflict).txt\"}],\"problems_more\":7,\"held_deletions\":[{\"side\":\"cloud\",\"count\":3}],"
        "\"halt_reason\":null,\"updated\":1700000100}",
        Parsed(full));
}

TEST(SummaryParse, MalformedProblemsAreCountedNotListed)
{
    // Has no "since", so the listed form below differs from it by the added null.
    const std::string good = "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"unreadable\",\"text\":\"t\"}";
    const std::string listedGood =
        "[{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"unreadable\",\"text\":\"t\",\"since\":null}]";
    // A row breaks one rule. The long path has 1 + 4096 = 4097 bytes, one over the limit; the
    // check after the loop uses 1 + 4095 = 4096, which is still taken. A conflict_copy needs a
    // copy that is not empty, because without it the reader could not find the second file. An
    // absent text is fine, but one that is not a string makes the problem malformed.
    const std::vector<std::string> bad = {
        "5",
        "\"/ok\"",
        "{\"side\":\"nas\",\"kind\":\"unreadable\"}",
        "{\"path\":\"\",\"side\":\"nas\",\"kind\":\"unreadable\"}",
        "{\"path\":\"/" + std::string(4096, 'p') + "\",\"side\":\"nas\",\"kind\":\"unreadable\"}",
        "{\"path\":\"/ok\",\"side\":\"both\",\"kind\":\"unreadable\"}",
        "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"gone_wrong\"}",
        "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"conflict_copy\"}",
        "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"conflict_copy\",\"copy\":\"\"}",
        "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"unreadable\",\"since\":\"now\"}",
        "{\"path\":\"/ok\",\"side\":\"nas\",\"kind\":\"unreadable\",\"text\":7}",
        "{\"path\":[\"/ok\"],\"side\":\"nas\",\"kind\":\"unreadable\"}",
    };
    for (const std::string &b : bad) {
        // The bad entry comes after the good one here and before it in the next check, so neither
        // order may keep the good one from being listed. The second check gives 5 + 1 = 6.
        EXPECT_EQ(listedGood + " more 1", ProblemsOf(WithProblems(good + "," + b))) << b.substr(0, 100);
        // Counted on top of what the daemon did not list.
        EXPECT_EQ(listedGood + " more 6", ProblemsOf(WithProblems(b + "," + good, ",\"problems_more\":5")))
            << b.substr(0, 100);
    }
    // A path of exactly the cap is one.
    EXPECT_NE(std::string::npos, ProblemsOf(WithProblems("{\"path\":\"/" + std::string(4095, 'p') +
                                                         "\",\"side\":\"cloud\",\"kind\":\"no_space\"}"))
                                     .find("more 0"));

    // More than the cap: the first ones listed, the rest counted.
    std::string many;
    // 25 problems more than may be listed, each with its own path and well-formed, so only the
    // limit on the number can keep them out.
    for (int i = 0; i < VAPRA_SUMMARY_MAX_PROBLEMS + 25; ++i)
        many += std::string(i ? "," : "") + "{\"path\":\"/f" + std::to_string(i) +
                "\",\"side\":\"nas\",\"kind\":\"link_skipped\"}";
    json_object *doc = nullptr;
    std::string text = WithProblems(many, ",\"problems_more\":100");
    ASSERT_EQ(0, Summary_Parse(text.data(), text.size(), &doc));
    json_object *problems = nullptr, *more = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "problems", &problems));
    ASSERT_TRUE(json_object_object_get_ex(doc, "problems_more", &more));
    EXPECT_EQ((size_t)VAPRA_SUMMARY_MAX_PROBLEMS, json_object_array_length(problems));
    // 25 over the limit plus the 100 that the document itself reported as not listed.
    EXPECT_EQ(125, json_object_get_int64(more));
    json_object_put(doc);
}

TEST(SummaryParse, StringsAndHeldDeletions)
{
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD: two for the overlong c0
    // af, three for the surrogate ed a0 80, two for the cut e2 82. An escaped zero character is
    // replaced as well, so the path does not end early when read as a C string. In that row the
    // literal is split before "after": its first letters are hex digits and would otherwise be
    // read as part of the \xbd escape.
    struct Case {
        std::string in;   // a problem's path as JSON string text
        std::string out;  // the path handed on (UTF-8)
    } cases[] = {
        {"\"/caf\xc3\xa9/\xe2\x82\xac\"", "/caf\xc3\xa9/\xe2\x82\xac"},
        {"\"/bad\xff\xfe.txt\"", "/bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
        {"\"/overlong\xc0\xaf\"", "/overlong\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"/surrogate\xed\xa0\x80\"", "/surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"/cut\xe2\x82\"", "/cut\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"/nul\\u0000after\"", "/nul\xef\xbf\xbd"
                                 "after"},
        {"\"/line\\nbreak \\\"q\\\" <b>\"", "/line\nbreak \"q\" <b>"},
    };
    for (const Case &c : cases) {
        std::string text = WithProblems("{\"path\":" + c.in + ",\"side\":\"nas\",\"kind\":\"unreadable\"}");
        json_object *doc = nullptr;
        ASSERT_EQ(0, Summary_Parse(text.data(), text.size(), &doc)) << c.in;
        json_object *problems = nullptr, *path = nullptr;
        json_object_object_get_ex(doc, "problems", &problems);
        json_object_object_get_ex(json_object_array_get_idx(problems, 0), "path", &path);
        // Compared by length, so a zero byte left inside the path could not hide what follows it.
        EXPECT_EQ(c.out, std::string(json_object_get_string(path), json_object_get_string_len(path))) << c.in;
        // What is handed on parses again to the same document.
        std::string again = HostDoc_To_String(doc);
        EXPECT_EQ(again, Parsed(again)) << c.in;
        json_object_put(doc);
    }

    // Long texts are cut at a character boundary; a halt reason too.
    std::string euros;
    for (int i = 0; i < 400; ++i)
        euros += "\xe2\x82\xac";  // 1200 bytes
    // The same long string serves as halt reason and as problem text, so both must be cut in the
    // same way.
    std::string text = "{\"state\":\"halted\",\"halt_reason\":\"" + euros +
                       "\",\"problems\":[{\"path\":\"/p\","
                       "\"side\":\"nas\",\"kind\":\"unreadable\",\"text\":\"" +
                       euros + "\"}]}";
    // 340 characters of 3 bytes each make 1020, and the three dots bring it to 1023. The cut must
    // fall on a multiple of 3 here, since anywhere else would leave part of a character behind.
    std::string expectCut = euros.substr(0, 1020) + "...";  // 340 whole characters
    std::string out = Parsed(text);
    EXPECT_NE(std::string::npos, out.find("\"halt_reason\":\"" + expectCut + "\"")) << out.substr(0, 100);
    EXPECT_NE(std::string::npos, out.find("\"text\":\"" + expectCut + "\"")) << out.substr(0, 100);

    // Held deletions: one per side, well-formed ones only.
    EXPECT_EQ("[{\"side\":\"nas\",\"count\":2},{\"side\":\"cloud\",\"count\":0}]", [] {
        // The first five entries are skipped without refusing the document: a number, an unknown
        // side, a missing count, a negative one and one given as text. The three bad ones for
        // "nas" do not use up its place, so the count of 2 is taken, and the later 9 is ignored
        // because the first valid entry of a side wins. For "cloud" that first valid entry is 0,
        // which is kept, and the 4 is ignored.
        std::string t =
            "{\"state\":\"held\",\"held_deletions\":[5,{\"side\":\"disk\",\"count\":1},{\"side\":\"nas\"},"
            "{\"side\":\"nas\",\"count\":-1},{\"side\":\"nas\",\"count\":\"2\"},{\"side\":\"nas\",\"count\":2},"
            "{\"side\":\"nas\",\"count\":9},{\"side\":\"cloud\",\"count\":0},{\"side\":\"cloud\",\"count\":4}]}";
        json_object *doc = nullptr;
        if (Summary_Parse(t.data(), t.size(), &doc) != 0)
            return std::string("refused");
        json_object *held = nullptr;
        json_object_object_get_ex(doc, "held_deletions", &held);
        std::string s = HostDoc_To_String(held);
        json_object_put(doc);
        return s;
    }());
}

TEST(SummaryText, InWordsForATerminal)
{
    // The text shows local time, so the zone is fixed to make 1700000000 read as 2023-11-14
    // 22:13:20 on every machine. tzset makes the C library take up the new value. It is not put
    // back, so later tests in the same process run in UTC too.
    setenv("TZ", "UTC", 1);
    tzset();
    // Sizes use steps of 1000 and one decimal: 1260000000000 is 1.26 TB and reads 1.3 TB, while
    // 999 stays in bytes. 999960 would round to 1000.0 of the smaller unit, so it moves up to 1.0
    // MB. Parts with nothing to say are left out, such as the progress line when its counts are 0.
    // "Problems: 7" is the 3 listed plus the 4 not listed. In names, control and direction
    // characters are written as escapes and a backslash is doubled, so a name cannot steer the
    // terminal or pass for an escape.
    struct Case {
        const char *what;
        std::string doc;
        std::string text;
    } cases[] = {
        {"in sync", "{\"state\":\"in_sync\",\"files_in_sync\":1234,\"last_in_sync\":1700000000}",
         "Up to date\nFiles in sync: 1234\nLast up to date: 2023-11-14 22:13:20\n"},
        {"first sync under way",
         "{\"state\":\"syncing\",\"files_in_sync\":40,\"pending_upload\":12,\"bytes_pending\":3400000,"
         "\"progress\":{\"files_done\":40,\"files_total\":52,\"bytes_done\":999,\"bytes_total\":1260000000000}}",
         "Syncing: 12 files to upload, 3.4 MB\nProgress: 40 of 52 files, 999 bytes of 1.3 TB\n"
         "Files in sync: 40\nLast up to date: never\n"},
        {"one each way", "{\"state\":\"syncing\",\"pending_upload\":1,\"pending_download\":1,\"bytes_pending\":1}",
         "Syncing: 1 file to upload, 1 file to download, 1 byte\nFiles in sync: 0\nLast up to date: never\n"},
        {"sizes round into the next unit",
         "{\"state\":\"syncing\",\"pending_download\":2,\"bytes_pending\":999960}",
         "Syncing: 2 files to download, 1.0 MB\nFiles in sync: 0\nLast up to date: never\n"},
        {"held and halted, with the commands that answer them",
         "{\"state\":\"held\",\"held_deletions\":[{\"side\":\"cloud\",\"count\":3},{\"side\":\"nas\",\"count\":1}],"
         "\"halt_reason\":\"the folder's marker is missing\"}",
         "Waiting for you: deletions are held\nFiles in sync: 0\nLast up to date: never\n"
         "Halted: the folder's marker is missing\n  If the sync folder is the right one: vapractl root alice adopt\n"
         "Deletions held: 3 deletions in the cloud\nDeletions held: 1 deletion on the NAS\n"
         "  Restore the files: vapractl deletions alice restore\n"
         "  Carry the deletions out: vapractl deletions alice carry\n"},
        {"problems, each with what to do; hostile names escaped",
         "{\"state\":\"in_sync\",\"problems_more\":4,\"problems\":["
         "{\"path\":\"/big.iso\",\"side\":\"nas\",\"kind\":\"too_large\",\"text\":\"6 GB\",\"since\":1700000000},"
         "{\"path\":\"/x\\u001b[31mred\\\\\\u0085\\u202e.txt\",\"side\":\"cloud\",\"kind\":\"name_not_allowed\"},"
         "{\"path\":\"/doc.txt\",\"side\":\"nas\",\"kind\":\"conflict_copy\",\"copy\":\"/doc (conflict).txt\"}]}",
         "Up to date\nFiles in sync: 0\nLast up to date: never\nProblems: 7\n"
         "  /big.iso (on the NAS): too large to sync (6 GB), since 2023-11-14 22:13:20\n"
         "    What to do: Raise the largest file size in the settings, or keep the file out of the sync folder.\n"
         "  /x\\x1b[31mred\\\\\\u0085\\u202e.txt (in the cloud): its name is not allowed on the other side\n"
         "    What to do: Rename it.\n"
         "  /doc.txt (on the NAS): changed on both sides; the other version is /doc (conflict).txt\n"
         "    What to do: Compare the two files, keep the one you want and delete the other.\n"
         "  ... and 4 more not listed\n"},
        {"decided by the front end", "{\"state\":\"error\"}",
         "The sync is on but not running (it may have stopped unexpectedly)\nFiles in sync: 0\n"
         "Last up to date: never\n"},
    };
    for (const Case &c : cases) {
        json_object *doc = nullptr;
        // The text is made from the rebuilt document and not from the raw one, so Summary_Text
        // always meets the full set of members here, with their empty values filled in.
        ASSERT_EQ(0, Summary_Parse(c.doc.data(), c.doc.size(), &doc)) << c.what;
        // The name given here appears in the commands the text suggests, such as "vapractl
        // deletions alice restore".
        EXPECT_EQ(c.text, Summary_Text(doc, "alice")) << c.what;
        json_object_put(doc);
    }
}
