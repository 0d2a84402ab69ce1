// The replay's element finder. Given a recorded fingerprint, it scores every
// element that could be the recorded one and marks the best with
// data-xhs-rec-target="1" for the replay to act on; it returns the best
// points, or 0 when nothing scored at least 10.
//
// The replay embeds the fingerprint below as a JSON literal (the default of
// the one argument) and also passes it as the argument. Only the page's own
// CSS queries are used here: the driver's selector extensions are not
// available inside a page.
(fingerprint = __FINGERPRINT__) => {
  const MARK = 'data-xhs-rec-target';
  const fp = fingerprint && typeof fingerprint === 'object' ? fingerprint : {};
  const field = (key) => (typeof fp[key] === 'string' ? fp[key] : '');
  const tag = field('tag');
  const text = field('text');
  const placeholder = field('placeholder');
  const cls = field('cls');
  const type = field('type');
  const name = field('name');
  const aria = field('aria');
  const clsHead = cls.slice(0, 30);

  for (const marked of document.querySelectorAll('[' + MARK + ']')) marked.removeAttribute(MARK);

  // Cuts count UTF-16 code units, as the capture script's do.
  const ownText = (element) => {
    let value = '';
    try {
      value = String(element.innerText || element.textContent || '');
    } catch (e) {
      value = '';
    }
    return value.trim().slice(0, 50);
  };
  const className = (element) => (typeof element.className === 'string' ? element.className : '');

  const score = (element) => {
    let points = 0;
    if (tag && tag === String(element.tagName || '').toLowerCase()) points += 10;
    if (text) {
      const own = ownText(element);
      if (own === text) {
        points += 30;
      } else if (own && own.includes(text)) {
        points += 10;
      } else if (own.length > 2 && text.includes(own)) {
        points += 8;
      }
    }
    if (placeholder && element.getAttribute('placeholder') === placeholder) points += 20;
    if (aria && element.getAttribute('aria-label') === aria) points += 20;
    if (name && element.getAttribute('name') === name) points += 20;
    if (type && element.getAttribute('type') === type) points += 5;
    if (cls) {
      const own = className(element);
      if (own === cls) {
        points += 15;
      } else if (own && own.includes(clsHead)) {
        points += 5;
      }
    }
    return points;
  };

  // Document order; the sort below is stable, so the earliest element wins a tie.
  const elements = Array.from(document.querySelectorAll(tag || '*'));
  const candidates = [];
  for (const element of elements) {
    const points = score(element);
    if (points >= 10) candidates.push({element, points});
  }
  if (candidates.length === 0) return 0;
  candidates.sort((a, b) => b.points - a.points);
  candidates[0].element.setAttribute(MARK, '1');
  return candidates[0].points;
}
