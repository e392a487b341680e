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
  var renderedHTML = function () {
    var root = document.documentElement;
    return root ? String(root.outerHTML || '') : '';
  };
  var visibleText = function () {
    return document.body ? String(document.body.innerText || '') : '';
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
