// The competitor's posted notes as the profile page's own site lists them,
// for pages that show no note links: one request to the page's own origin,
// with the page's cookies, naming no user. Called with the main site's
// origin, from which the note links are built.
//
// Each listed note gives {note_id, title: its display_title or "", url}.
// Any failure on the way gives an empty list.
async (siteOrigin) => {
  try {
    const reply = await fetch('/api/sns/web/v1/user_posted?num=30', {credentials: 'include'});
    const body = await reply.json();
    const data = body && body.data;
    const notes = (data && data.notes) || [];
    return notes.map((note) => ({
      note_id: note.note_id,
      title: note.display_title || '',
      url: siteOrigin + '/explore/' + note.note_id,
    }));
  } catch (e) {
    return [];
  }
}
