// The flashing client's command table and the format's table of download
// words (base/download_words.h) agree word for word: a command the runner
// knows is one the release generator and the package check know the entry of,
// and the reverse.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/download_words.h"
#include "flash/script/script_commands.h"

namespace {

TEST(DownloadWords, RunnerAndFormatKnowTheSameWords) {
    std::set<std::string> runner, format;
    for (const ScriptCommand& command : script_commands()) {
        EXPECT_TRUE(runner.insert(command.name).second) << command.name << " has two rows in the runner's table";
        EXPECT_NE(command.run, nullptr) << command.name;
        EXPECT_EQ(script_command_named(command.name), &command) << command.name;
    }
    for (const DownloadWord& word : download_words()) {
        EXPECT_TRUE(format.insert(word.word).second) << word.word << " has two rows in the format's table";
        EXPECT_EQ(download_word_named(word.word), &word) << word.word;
    }
    EXPECT_EQ(runner, format);
    EXPECT_EQ(script_command_named("nonsense"), nullptr);
    EXPECT_EQ(download_word_named("nonsense"), nullptr);
}

// The runner loads an image from the package exactly for the words whose
// entry names one.
TEST(DownloadWords, RunnerLoadsAnImageWhereTheEntryNamesOne) {
    for (const ScriptCommand& command : script_commands()) {
        const DownloadWord* word = download_word_named(command.name);
        ASSERT_NE(word, nullptr) << command.name;
        EXPECT_EQ(command.image != ImageKind::None, word->image == WordImage::Entry) << command.name;
    }
}

// What the generator and the progress total rest on: a weight is a written
// partition's size (plus its image's), a "type" is either a value or an
// image, and a released word's entry is one a release package can hold.
TEST(DownloadWords, EntriesAreOnesTheGeneratorCanWrite) {
    for (const DownloadWord& word : download_words()) {
        SCOPED_TRACE(word.word);
        if (word.weight) {
            EXPECT_EQ(word.partition, WordPartition::Writes);
        }
        EXPECT_FALSE(word.value && word.image != WordImage::None);
        if (word.released) {
            EXPECT_NE(word.image, WordImage::Output);
            EXPECT_NE(word.partition, WordPartition::Reads);
        }
    }
}

}  // namespace
