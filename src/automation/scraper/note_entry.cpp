#include "automation/scraper/note_entry.h"

namespace pelivo::automation::scraper {

std::optional<std::vector<NoteEntry>> notes_from_page_value(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<NoteEntry> notes;
    notes.reserve(value.size());
    for (const auto& element : value) {
        // Our own scripts build plain objects; anything else came from a page
        // that meddled with them and is not a note.
        if (!element.is_object()) {
            continue;
        }
        notes.push_back(NoteEntry{common::text_or(element, "note_id"),
                                  common::text_or(element, "title"),
                                  common::text_or(element, "url")});
    }
    return notes;
}

std::string notes_wire_text(const std::vector<NoteEntry>& notes) {
    Json list = Json::array();
    for (const auto& note : notes) {
        Json entry = Json::object();
        entry["note_id"] = note.note_id;
        entry["title"] = note.title;
        entry["url"] = note.url;
        list.push_back(std::move(entry));
    }
    return common::to_wire_json(list);
}

}  // namespace pelivo::automation::scraper
