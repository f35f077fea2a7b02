// The command words of a download script ("download.json" of a release
// package) and what an entry of each carries besides "command" and "group":
// one row a word, the format both sides share. The release generator writes
// entries as their rows say, the package check (release/package_proof.cpp)
// replays them as their rows say, and the flashing client's table of
// handlers (flash/script/script_commands.cpp) has a row for exactly these
// words. A new command is a row here and its handler there.
//
// The rows keep three rules, held where the table is defined:
// - a "weight" counts a partition the command writes;
// - an entry carries a value or an image, never both;
// - a release never writes a word that reads a partition back or writes a
//   file on the host: a package programs devices, it takes nothing from them.
#pragma once

#include <cstddef>
#include <string>

// What an entry's "image" names.
enum class WordImage {
    None,    // it has none
    Entry,   // an entry of the package, sent to the device
    Output,  // the file the command writes on the host
};

// What the command does to its entry's "partition".
enum class WordPartition {
    None,    // it has none
    Writes,  // writes it (an image into it, or the erased value over it)
    Reads,   // reads it back from the device
};

struct DownloadWord {
    const char* word;  // the "command" word
    // It carries "name" and "value": a requirement on a device variable, or
    // the progress total.
    bool value;
    WordImage image;
    WordPartition partition;
    // It carries a "weight" that counts toward the script's progress total:
    // its partition's size, plus its image's when it has one.
    bool weight;
    // The release generator writes it from a template's command; a template
    // holding any other word is refused, and so is a package that holds one.
    bool released;
};

// The rows in the order of the table, for a range-for.
struct DownloadWordList {
    const DownloadWord* first;
    size_t count;
    const DownloadWord* begin() const { return first; }
    const DownloadWord* end() const { return first + count; }
};

// Any thread. Every row.
DownloadWordList download_words();

// Any thread. The row of `word`, or null for a word no download knows.
const DownloadWord* download_word_named(const std::string& word);
