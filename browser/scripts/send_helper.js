  // Head of every script the host runs in the page. Everything stays inside
  // the enclosing function: the page gets no name of ours to call or read.
  var bridgeURL = __QUORVEL_BRIDGE_URL__;
  var uploadURL = __QUORVEL_UPLOAD_URL__;
  var bridgeToken = __QUORVEL_BRIDGE_TOKEN__;
  var inlineLimit = __QUORVEL_INLINE_LIMIT__;
  var textHeaders = function () { return { 'Content-Type': 'text/plain;charset=UTF-8' }; };
  // Beacons and requests kept alive past the page are refused above 64 KiB
  // in every engine; a larger message goes as a plain request instead of
  // being lost.
  var keepAliveLimit = 60000;
  var postToBridge = function (text) {
    var small = text.length * 3 <= keepAliveLimit;
    try {
      if (small && typeof navigator.sendBeacon === 'function' &&
          navigator.sendBeacon(bridgeURL, new Blob([text], { type: 'text/plain;charset=UTF-8' }))) return;
    } catch (e) {}
    try {
      fetch(bridgeURL, { method: 'POST', mode: 'no-cors', cache: 'no-store', keepalive: small,
        headers: textHeaders(), body: text }).catch(function () {});
    } catch (e) {}
  };
  // The program's own page API exists only in the front end's own document;
  // anywhere else an object of that name is the page's, and it must not
  // learn the name of a bound operation.
  var ownPage = function () {
    return location.protocol === 'quorvel:' && location.host === 'app';
  };
  // The window's page channel, in every page and frame it shows: the main
  // road, since a page of https cannot reach the host's http address in
  // every engine. Other frames have it too, so each message carries the
  // bridge token. The program's own page also has its event function.
  var eventFunction = function () {
    try {
      var handlers = window.webkit && window.webkit.messageHandlers;
      var channel = handlers && handlers.quorvelPage;
      if (channel && typeof channel.postMessage === 'function') {
        return function (text) {
          var posted = channel.postMessage({ token: bridgeToken, text: text });
          if (posted && typeof posted.catch === 'function') posted.catch(function () {});
        };
      }
    } catch (e) {}
    var api = window.quorvel;
    try {
      if (ownPage() && api && typeof api.emit === 'function') return function (text) { api.emit('internal-browser:message', text); };
    } catch (e) {}
    return null;
  };
  var send = function (payload) {
    var text;
    try { text = JSON.stringify(payload); } catch (e) { return; }
    var emit = eventFunction();
    try {
      if (emit) {
        emit(text);
        return;
      }
    } catch (e) {}
    var api = window.quorvel;
    try {
      if (ownPage() && api && typeof api.call === 'function') {
        Promise.resolve(api.call('InternalBrowserBridgeEvent', text)).catch(function () { postToBridge(text); });
        return;
      }
    } catch (e) {}
    postToBridge(text);
  };
  var messageOf = function (error) {
    var text = '';
    try {
      text = error && typeof error.message === 'string' && error.message ? error.message : String(error);
    } catch (e) {}
    // An empty message would read as success on the other side.
    return String(text).trim() ? text : 'erro sem mensagem';
  };
  // Where the page has the window's event channel, a field travels by it in
  // numbered pieces, each small enough for one message; the host puts them
  // together whatever order they arrive in. A piece is its head (JSON, which
  // never holds a raw line break), a line break and the text as it is: the
  // host reads the text without unescaping a quarter of a MiB.
  var pieceSize = 262144;
  var sendInPieces = function (emit, requestId, field, value) {
    // Half of a surrogate pair has no UTF-8 form: it is read as the
    // replacement character, as everywhere else.
    value = typeof value.toWellFormed === 'function' ? value.toWellFormed() :
      value.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
    // Never between the two halves of a surrogate pair: each piece must be
    // text of its own.
    var bounds = [0];
    while (bounds[bounds.length - 1] < value.length) {
      var end = Math.min(bounds[bounds.length - 1] + pieceSize, value.length);
      var last = value.charCodeAt(end - 1);
      if (end < value.length && last >= 0xd800 && last <= 0xdbff) end--;
      bounds.push(end);
    }
    var count = bounds.length - 1;
    for (var i = 0; i < count; i++) {
      emit(JSON.stringify({ kind: 'capturePiece', requestId: requestId, field: field, index: i, count: count }) +
        '\n' + value.slice(bounds[i], bounds[i + 1]));
    }
    return Promise.resolve('');
  };
  var uploadCaptureField = function (requestId, field, value) {
    value = value == null ? '' : String(value);
    if (!value) return Promise.resolve('');
    var emit = eventFunction();
    if (emit) {
      try { return sendInPieces(emit, requestId, field, value); } catch (e) {}
    }
    var address = uploadURL + '&request_id=' + encodeURIComponent(requestId) +
      '&field=' + encodeURIComponent(field);
    var request = function (mode) {
      return fetch(address, { method: 'POST', mode: mode, cache: 'no-store', headers: textHeaders(), body: value });
    };
    return request('cors').then(function (answer) {
      if (answer.ok) return '';
      var refused = function (text) {
        text = String(text == null ? '' : text).trim();
        throw new Error(text || 'falha ao enviar ' + field);
      };
      return answer.text().then(refused, function () { refused(''); });
    }).catch(function (first) {
      return request('no-cors').then(function () { return ''; }, function () { throw first; });
    });
  };
  var maybeUploadCaptureField = function (requestId, field, value) {
    value = value == null ? '' : String(value);
    if (!value) return Promise.resolve('');
    if (field === 'text' && value.length <= inlineLimit) return Promise.resolve(value);
    return uploadCaptureField(requestId, field, value).then(function () { return ''; });
  };
