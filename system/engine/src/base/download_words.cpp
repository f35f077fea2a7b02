// The table of download command words and what their entries carry.
#include "base/download_words.h"

namespace {

// Short aliases for the enum values keep each row of the table on one line under its column
// heading.
constexpr WordImage kNoImage = WordImage::None;
constexpr WordImage kEntry = WordImage::Entry;
constexpr WordImage kOutput = WordImage::Output;
constexpr WordPartition kNoPartition = WordPartition::None;
constexpr WordPartition kWrites = WordPartition::Writes;
constexpr WordPartition kReads = WordPartition::Reads;

// Fields follow DownloadWord's order: word, value, image, partition, weight, released; "reject"
// and "upload" are unreleased, so a template holding them is refused.
constexpr DownloadWord kWords[] = {
    // word        value  image      partition     weight released
    {"boot",       false, kEntry,    kNoPartition, false, true},
    {"call",       false, kEntry,    kNoPartition, false, true},
    {"partition",  false, kEntry,    kNoPartition, false, true},
    {"flash",      false, kEntry,    kWrites,      true,  true},
    {"fuse",       false, kEntry,    kNoPartition, false, true},
    {"erase",      false, kNoImage,  kWrites,      true,  true},
    {"reboot",     false, kNoImage,  kNoPartition, false, true},
    {"progress",   true,  kNoImage,  kNoPartition, false, true},
    {"require",    true,  kNoImage,  kNoPartition, false, true},
    {"reject",     true,  kNoImage,  kNoPartition, false, false},
    {"upload",     false, kOutput,   kReads,       false, false},
};

// Evaluated at compile time by the static_assert below, so a row that breaks a rule stops the
// build; for example, giving "erase" a weight with kNoPartition returns false.
constexpr bool rows_keep_the_rules() {
    for (const DownloadWord& row : kWords) {
        if (row.weight && row.partition != kWrites) return false;
        if (row.value && row.image != kNoImage) return false;
        if (row.released && (row.image == kOutput || row.partition == kReads)) return false;
    }
    return true;
}
static_assert(rows_keep_the_rules(), "a row breaks a rule of the table (base/download_words.h)");

}  // namespace

// The count comes from the array size, so adding a row needs no change here.
DownloadWordList download_words() { return {kWords, sizeof kWords / sizeof kWords[0]}; }

// Linear scan over the rows with an exact, case-sensitive comparison, so "Flash" gives null.
const DownloadWord* download_word_named(const std::string& word) {
    for (const DownloadWord& row : kWords)
        if (word == row.word) return &row;
    return nullptr;
}
