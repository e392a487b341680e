  // Head of every script the host runs in the page. Everything stays inside
  // the enclosing function: the page gets no name of ours to call or read.
  var bridgeURL = __QUORVEL_BRIDGE_URL__;
  var uploadURL = __QUORVEL_UPLOAD_URL__;
  var inlineLimit = __QUORVEL_INLINE_LIMIT__;
  var textHeaders = function () { return { 'Content-Type': 'text/plain;charset=UTF-8' }; };
  var postToBridge = function (text) {
    try {
      if (typeof navigator.sendBeacon === 'function' &&
          navigator.sendBeacon(bridgeURL, new Blob([text], { type: 'text/plain;charset=UTF-8' }))) return;
    } catch (e) {}
    try {
      fetch(bridgeURL, { method: 'POST', mode: 'no-cors', cache: 'no-store', keepalive: true,
        headers: textHeaders(), body: text }).catch(function () {});
    } catch (e) {}
  };
  // The program's own page API exists only in the front end's own document;
  // anywhere else an object of that name is the page's, and it must not
  // learn the name of a bound operation.
  var ownPage = function () {
    return location.protocol === 'quorvel:' && location.host === 'app';
  };
  var send = function (payload) {
    var text;
    try { text = JSON.stringify(payload); } catch (e) { return; }
    var api = window.quorvel;
    try {
      if (api && typeof api.emit === 'function') {
        api.emit('internal-browser:message', text);
        return;
      }
    } catch (e) {}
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
  var uploadCaptureField = function (requestId, field, value) {
    value = value == null ? '' : String(value);
    if (!value) return Promise.resolve('');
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
