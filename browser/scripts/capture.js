  var requestId = __QUORVEL_REQUEST_ID__;
  // Which fields this capture takes; `htmlAsSource` stands in the rendered
  // document for a source that came back empty.
  var wants = __QUORVEL_CAPTURE_FIELDS__;
  var refetchSource = function () {
    return Promise.resolve().then(function () {
      return fetch(location.href, { credentials: 'include', cache: 'no-store' });
    }).then(function (answer) {
      // The text whatever the status: an error page is the page's source too.
      return answer.text();
    }).then(function (text) {
      return { source: String(text == null ? '' : text), sourceError: '' };
    }, function (error) {
      return { source: '', sourceError: messageOf(error) };
    });
  };
  // The program's own notice and artifact dialog drawn into the page are not
  // the page's: what is taken leaves them out.
  var overlays = function () {
    if (typeof document.getElementById !== 'function') return [];
    return ['__quorvel_internal_browser_notice', '__quorvel_internal_browser_notice_style',
      '__quorvel_internal_browser_artifact', '__quorvel_internal_browser_artifact_style'
    ].map(function (id) { return document.getElementById(id); }).filter(Boolean);
  };
  var renderedHTML = function () {
    var root = document.documentElement;
    if (!root) return '';
    var own = overlays();
    if (!own.length) return String(root.outerHTML || '');
    var copy = root.cloneNode(true);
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
  var got = { source: '', sourceError: '', html: '', text: '' };
  Promise.resolve().then(function () {
    return wants.source ? refetchSource() : { source: '', sourceError: '' };
  }).then(function (fetched) {
    got.sourceError = fetched.sourceError;
    got.source = fetched.source;
    if (wants.htmlAsSource && !got.source) got.source = renderedHTML();
    return maybeUploadCaptureField(requestId, 'source', got.source);
  }).then(function (source) {
    got.source = source;
    return maybeUploadCaptureField(requestId, 'html', wants.html ? renderedHTML() : '');
  }).then(function (html) {
    got.html = html;
    return maybeUploadCaptureField(requestId, 'text', wants.text ? visibleText() : '');
  }).then(function (text) {
    got.text = text;
    send({ kind: 'capture', requestId: requestId, url: String(location.href || ''),
      title: String(document.title || ''), source: got.source, sourceError: got.sourceError,
      html: got.html, text: got.text });
  }).catch(function (error) {
    send({ kind: 'capture', requestId: requestId, error: messageOf(error) });
  });
