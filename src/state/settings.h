#pragma once

// The publish-mode setting in settings.json: whether recorded-flow publishing
// runs the browser without a window. Other keys of the file are kept.
namespace pelivo::state {

// False when the file is missing or damaged; never fails.
bool get_publish_headless();

// Stores the flag; does nothing when the file exists but is damaged. Never fails.
void set_publish_headless(bool headless);

}  // namespace pelivo::state
