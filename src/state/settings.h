#pragma once

// settings.json: the publish mode (whether recorded-flow publishing runs the
// browser without a window) and how many publishes may run at once. Other
// keys of the file are kept.
namespace pelivo::state {

// False when the file is missing or damaged; never fails.
bool get_publish_headless();

// Stores the flag; does nothing when the file exists but is damaged. Never fails.
void set_publish_headless(bool headless);

// max_parallel_publish: how many publish tasks may run at once. A whole
// number of at least 1; `fallback` when the file is missing or damaged or
// the key is absent or not such a number. Never fails.
int get_max_parallel_publish(int fallback);

}  // namespace pelivo::state
