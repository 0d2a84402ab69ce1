// The capture script of a flow recording. While the recording runs, it writes
// down each click, text input and file choice of the operator as a step
// (window.__xhsRecSteps), with a fingerprint of the element that received it.
//
// It runs in every document of the recording page, child frames included.
// The top document keeps the list and the switch (window.__xhsRecEnabled)
// and shows the badge. A child frame keeps nothing: it hands each step to its
// parent window, which hands it on until it reaches the top, where it joins
// the list in the order of arrival with one more key, `frame`, the child's
// address without query and fragment. Positions of clicks in a child frame
// are turned into the top viewport's on the way up.
//
// Evaluated both as an init script (before the document has a body) and in
// a loaded document; running it again in the same document empties the list
// and switches capturing on, without adding a second set of listeners.
(() => {
  const STEP_MESSAGE = '__xhsRecFrameStep';
  const HOOKED = Symbol.for('pelivo.capture.hooked');
  const TARGET_KEYS = ['tag', 'text', 'placeholder', 'cls', 'type', 'role', 'name', 'aria'];
  const isTop = window.top === window;

  if (isTop) {
    window.__xhsRecSteps = [];
    window.__xhsRecEnabled = true;
  }

  // ---- the badge ---------------------------------------------------------
  // True once the document has a body (with the badge in it).
  const showBadge = () => {
    const body = document.body;
    if (!body) return false;
    if (!document.getElementById('__xhsRecBadge')) {
      const badge = document.createElement('div');
      badge.id = '__xhsRecBadge';
      badge.textContent = '🔴 录制中';
      badge.style.cssText =
          'position:fixed;top:8px;right:8px;z-index:99999;background:#ef4444;color:#fff;' +
          'padding:6px 14px;border-radius:20px;font-size:13px;font-weight:bold;' +
          'box-shadow:0 2px 10px rgba(0,0,0,0.3);';
      body.appendChild(badge);
    }
    return true;
  };
  if (isTop && !showBadge()) {
    // As an init script the document is still empty: the badge goes in as
    // soon as the parser has made the body.
    const observer = new MutationObserver(() => {
      if (showBadge()) observer.disconnect();
    });
    observer.observe(document, {childList: true, subtree: true});
    document.addEventListener('DOMContentLoaded', () => {
      showBadge();
      observer.disconnect();
    }, {once: true});
  }

  if (window[HOOKED]) return;
  Object.defineProperty(window, HOOKED, {value: true});

  // ---- fingerprints ------------------------------------------------------
  // Cuts count UTF-16 code units, as String.prototype.slice does.
  const cut = (text, units) => text.slice(0, units);
  const attribute = (element, name) => {
    try {
      const value = element.getAttribute(name);
      return value === null || value === undefined ? '' : String(value);
    } catch (e) {
      return '';
    }
  };
  const fingerprint = (element) => {
    if (!element) element = {};
    let text = '';
    try {
      text = cut(String(element.innerText || element.textContent || '').trim(), 50);
    } catch (e) {
      text = '';
    }
    return {
      tag: typeof element.tagName === 'string' ? element.tagName.toLowerCase() : '',
      text,
      placeholder: attribute(element, 'placeholder'),
      // SVG elements have an object as className: no cls for them.
      cls: typeof element.className === 'string' ? cut(element.className, 80) : '',
      type: attribute(element, 'type'),
      role: attribute(element, 'role'),
      name: attribute(element, 'name'),
      aria: attribute(element, 'aria-label'),
    };
  };
  const fraction = (position, size) => (size > 0 ? position / size : 0).toFixed(4);

  // ---- where steps go ----------------------------------------------------
  const append = (step) => {
    const steps = window.__xhsRecSteps;
    if (window.__xhsRecEnabled && Array.isArray(steps)) steps.push(step);
  };

  // A step of this child frame, or one handed up from below, travels on to
  // the parent. Only the parent's origin may read it, when Chromium tells us
  // which origin that is.
  const handUp = (step) => {
    let origin = '*';
    try {
      const ancestors = location.ancestorOrigins;
      if (ancestors && ancestors.length > 0 && /^https?:\/\//.test(ancestors[0])) {
        origin = ancestors[0];
      }
    } catch (e) {
      origin = '*';
    }
    try {
      window.parent.postMessage({[STEP_MESSAGE]: step}, origin);
    } catch (e) {
      // the parent went away: the step is lost with its frame
    }
  };

  const frameAddress = () => String(location.href).split('#')[0].split('?')[0];

  // The top's form of a step: the keys in their order, px/py for clicks.
  const topStep = (kind, target, x, y, value, frame) => {
    const step = {type: kind, target};
    if (kind === 'click') {
      target.px = fraction(x, window.innerWidth);
      target.py = fraction(y, window.innerHeight);
    }
    if (kind === 'type') step.value = value;
    if (frame !== undefined) step.frame = frame;
    return step;
  };

  const record = (kind, element, event, value) => {
    const target = fingerprint(element);
    if (isTop) {
      if (!window.__xhsRecEnabled) return;
      append(topStep(kind, target, event.clientX, event.clientY, value));
      return;
    }
    const step = {type: kind, target, frame: frameAddress()};
    if (kind === 'click') {
      step.x = event.clientX;
      step.y = event.clientY;
    }
    if (kind === 'type') step.value = value;
    handUp(step);
  };

  // ---- the three listeners, ahead of the page's own handlers --------------
  const isFileInput = (element) => !!element && element.type === 'file';

  document.addEventListener('click', (event) => {
    try {
      record('click', event.target, event);
    } catch (e) {
      // a step that cannot be taken is not worth breaking the page for
    }
  }, true);

  document.addEventListener('input', (event) => {
    try {
      const element = event.target;
      // The chosen files are not recorded (the change below makes the
      // upload step), nor what is typed into a password field.
      if (!element || isFileInput(element) || element.type === 'password') return;
      const value = typeof element.value === 'string' ? element.value : String(element.innerText || '');
      if (!value) return;
      record('type', element, event, value);
    } catch (e) {
      // as above
    }
  }, true);

  document.addEventListener('change', (event) => {
    try {
      if (isFileInput(event.target)) record('upload', event.target, event);
    } catch (e) {
      // as above
    }
  }, true);

  // ---- steps handed up by child frames -----------------------------------
  // The element of the child frame whose window is `source`, searched in
  // this document and its open shadow roots; null when `source` is not one
  // of this document's own frames.
  const frameElementOf = (source) => {
    const roots = [document];
    while (roots.length > 0) {
      const root = roots.pop();
      for (const element of root.querySelectorAll('iframe, frame')) {
        if (element.contentWindow === source) return element;
      }
      for (const element of root.querySelectorAll('*')) {
        if (element.shadowRoot) roots.push(element.shadowRoot);
      }
    }
    return null;
  };

  const text = (value) => (typeof value === 'string' ? value : null);
  const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

  // A step as a child handed it up, rebuilt key by key; null when it is not
  // one of ours.
  const received = (data) => {
    if (!data || typeof data !== 'object') return null;
    const kind = data.type;
    if (kind !== 'click' && kind !== 'type' && kind !== 'upload') return null;
    if (!data.target || typeof data.target !== 'object' || text(data.frame) === null) return null;
    const target = {};
    for (const key of TARGET_KEYS) {
      if (text(data.target[key]) === null) return null;
      target[key] = data.target[key];
    }
    const step = {type: kind, target, frame: data.frame};
    if (kind === 'click') {
      if (number(data.x) === null || number(data.y) === null) return null;
      step.x = data.x;
      step.y = data.y;
    }
    if (kind === 'type') {
      if (!text(data.value)) return null;
      step.value = data.value;
    }
    return step;
  };

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (!data || typeof data !== 'object' || !Object.prototype.hasOwnProperty.call(data, STEP_MESSAGE)) {
      return;
    }
    // Ours: the page's own message handlers need not see it.
    event.stopImmediatePropagation();
    try {
      const frame = frameElementOf(event.source);
      const step = frame ? received(data[STEP_MESSAGE]) : null;
      if (!step) return;
      if (step.type === 'click') {
        // From the child's viewport to this one: the frame's box, then its
        // border and padding, around the child's viewport.
        const box = frame.getBoundingClientRect();
        const style = getComputedStyle(frame);
        step.x += box.left + frame.clientLeft + (parseFloat(style.paddingLeft) || 0);
        step.y += box.top + frame.clientTop + (parseFloat(style.paddingTop) || 0);
      }
      if (isTop) {
        if (!window.__xhsRecEnabled) return;
        append(topStep(step.type, step.target, step.x, step.y, step.value, step.frame));
      } else {
        handUp(step);
      }
    } catch (e) {
      // a malformed hand-up is dropped
    }
  }, true);
})();
