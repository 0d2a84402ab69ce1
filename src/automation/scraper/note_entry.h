#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

// A note of a competitor as the scraper reads it and the back-end receives it.
namespace pelivo::automation::scraper {

struct NoteEntry {
    std::string note_id;
    std::string title;  // may be empty
    std::string url;

    bool operator==(const NoteEntry&) const = default;
};

// What a scrape (and a scrape with its report) gives back: the notes found,
// at most NOTE_CAP, and an error text that is empty on success.
struct ScrapeResult {
    std::vector<NoteEntry> notes;
    std::string error;
};

inline constexpr std::size_t NOTE_CAP = 30;

// The entries of a page script's value. A value that is not a list gives
// nothing (nullopt), so that the caller can tell "no list" from "an empty
// list". Elements that are not objects are passed over; a field that is not
// text becomes its JSON text, an absent one empty text.
std::optional<std::vector<NoteEntry>> notes_from_page_value(const Json& value);

// The notes as the back-end's `report` takes them: one line of JSON, keys
// note_id, title, url in this order, text outside ASCII as itself.
std::string notes_wire_text(const std::vector<NoteEntry>& notes);

}  // namespace pelivo::automation::scraper
