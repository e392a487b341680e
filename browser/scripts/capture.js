  var requestId = __QUORVEL_REQUEST_ID__;
  // Which fields this capture takes; `htmlAsSource` stands in the rendered
  // document for a source that came back empty.
  var wants = __QUORVEL_CAPTURE_FIELDS__;
  // The bytes as the page reads them: a byte order mark first decides, then
  // the answer's charset, then the shown document's own encoding. A leading
  // mark stays in the text, so the source is every byte that was served.
  var encodingOf = function (answer, bytes) {
    if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return 'utf-8';
    if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
    if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
    var headers = answer.headers;
    var type = String(headers && typeof headers.get === 'function' ? headers.get('content-type') || '' : '');
    var declared = /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(type);
    return declared ? declared[1] : String(document.characterSet || 'utf-8');
  };
  var sourceText = function (answer) {
    if (typeof TextDecoder !== 'function' || typeof answer.arrayBuffer !== 'function') return answer.text();
    return answer.arrayBuffer().then(function (buffer) {
      var bytes = new Uint8Array(buffer);
      var decoder;
      try {
        decoder = new TextDecoder(encodingOf(answer, bytes), { ignoreBOM: true });
      } catch (e) {
        decoder = new TextDecoder('utf-8', { ignoreBOM: true });
      }
      return decoder.decode(bytes);
    });
  };
  var refetchSource = function () {
    var answer;
    try {
      answer = fetch(location.href, { credentials: 'include', cache: 'no-store' });
    } catch (e) {
      answer = Promise.reject(e);
    }
    return Promise.resolve(answer).then(function (answer) {
      // The text whatever the status: an error page is the page's source too.
      return sourceText(answer);
    }).then(function (text) {
      return { source: String(text == null ? '' : text), sourceError: '' };
    }, function (error) {
      return { source: '', sourceError: messageOf(error) };
    });
  };
  // The program's own toolbar, home panel, notice and artifact dialog drawn
  // into the page are not the page's: what is taken leaves them out.
  var overlays = function () {
    if (typeof document.getElementById !== 'function') return [];
    return ['quorvel-internal-browser-toolbar', 'quorvel-internal-browser-style', 'quorvel-internal-browser-home',
      '__quorvel_internal_browser_notice', '__quorvel_internal_browser_notice_style',
      '__quorvel_internal_browser_artifact', '__quorvel_internal_browser_artifact_style'
    ].map(function (id) { return document.getElementById(id); }).filter(Boolean);
  };
  var renderedHTML = function () {
    var root = document.documentElement;
    if (!root) return '';
    var own = overlays();
    var bridge = window[Symbol.for('quorvel.internalBrowser')];
    var styles = bridge && bridge.styles;
    if (!own.length && !styles) return String(root.outerHTML || '');
    var copy = root.cloneNode(true);
    // The toolbar's room at the top is the program's: the page's own style
    // attributes go back as they were.
    var restore = function (el, style) {
      if (!el) return;
      if (style === null || style === undefined) el.removeAttribute('style');
      else el.setAttribute('style', style);
    };
    if (styles) {
      restore(copy, styles.root);
      restore(copy.querySelector('body'), styles.body);
    }
    own.forEach(function (el) {
      var twin = copy.querySelector('#' + el.id);
      if (twin && twin.parentNode) twin.parentNode.removeChild(twin);
    });
    return String(copy.outerHTML || '');
  };
  var visibleText = function () {
    if (!document.body) return '';
    // Hidden only while the text is read: no frame is drawn in between.
    var own = overlays().map(function (el) { return [el, el.style.display]; });
    own.forEach(function (o) { o[0].style.display = 'none'; });
    try {
      return String(document.body.innerText || '');
    } finally {
      own.forEach(function (o) { o[0].style.display = o[1]; });
    }
  };
  // Half of a surrogate pair cannot travel in a message: it is read as the
  // replacement character, as its UTF-8 form would be.
  var wellFormed = function (v) {
    v = String(v == null ? '' : v);
    return typeof v.toWellFormed === 'function' ? v.toWellFormed() :
      v.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  };
  var got = { source: '', sourceError: '', html: '', text: '' };
  var read = { html: '', text: '' };
  // Over the window's channel a field's pieces go out at once and travel
  // while the next field is read; an upload waits for the one before it.
  var early = eventFunction() ? {} : null;
  var goEarly = function (field) {
    if (!early) return;
    early[field] = maybeUploadCaptureField(requestId, field, read[field]);
    early[field].catch(function () {});
  };
  Promise.resolve().then(function () {
    // The source is on its way while the document and its text are read.
    var fetching = wants.source ? refetchSource() : { source: '', sourceError: '' };
    read.html = wants.html ? renderedHTML() : '';
    goEarly('html');
    read.text = wants.text ? visibleText() : '';
    goEarly('text');
    return fetching;
  }).then(function (fetched) {
    got.sourceError = fetched.sourceError;
    got.source = fetched.source;
    if (wants.htmlAsSource && !got.source) got.source = renderedHTML();
    return maybeUploadCaptureField(requestId, 'source', got.source);
  }).then(function (source) {
    got.source = source;
    return early ? early.html : maybeUploadCaptureField(requestId, 'html', read.html);
  }).then(function (html) {
    got.html = html;
    return early ? early.text : maybeUploadCaptureField(requestId, 'text', read.text);
  }).then(function (text) {
    got.text = text;
    send({ kind: 'capture', requestId: requestId, url: wellFormed(location.href || ''),
      title: wellFormed(document.title || ''), source: got.source, sourceError: wellFormed(got.sourceError),
      html: got.html, text: wellFormed(got.text) });
  }).catch(function (error) {
    send({ kind: 'capture', requestId: requestId, error: wellFormed(messageOf(error)) });
  });
