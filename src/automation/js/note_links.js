// The note links of a competitor's profile page, as the page shows them now.
//
// Every link to "/explore/" in document order whose resolved address has
// letters and digits right after "/explore/" gives one entry: that run as the
// note's id, the text of the link's first title element (or of the link
// itself) trimmed and cut to 60 UTF-16 units, and the resolved address. A
// note with a cover link and a title link gives two entries; repeats are the
// back-end's to sort out. At most the first 30 entries.
//
// Uses the page's own CSS queries only: no selector extensions here.
() => {
  const LIMIT = 30;
  const TITLE_UNITS = 60;
  const NOTE_ID = /\/explore\/([a-zA-Z0-9]+)/;
  const entries = [];
  for (const anchor of document.querySelectorAll('a[href*="/explore/"]')) {
    if (entries.length >= LIMIT) {
      break;
    }
    const url = anchor.href;
    const match = typeof url === 'string' ? NOTE_ID.exec(url) : null;
    if (!match) {
      continue;
    }
    const titled = anchor.querySelector('[class*=title]') || anchor;
    const title = (titled.textContent || '').trim().slice(0, TITLE_UNITS);
    entries.push({note_id: match[1], title, url});
  }
  return entries;
}
