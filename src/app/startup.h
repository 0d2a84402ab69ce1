#pragma once

// The first steps of every start, before any other part of the program runs.
namespace pelivo::app {

// Opens agent.log in the application directory for appending.
void _setup_logging();

// Points the browser driver at the shipped browser: when the application
// directory holds `ms-playwright/`, PLAYWRIGHT_BROWSERS_PATH names it.
void _setup_browsers_path();

}  // namespace pelivo::app
