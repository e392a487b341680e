  var requestId = __QUORVEL_REQUEST_ID__;
  var scriptText = __QUORVEL_SCRIPT__;
  var where = function () {
    return { url: String(location.href || ''), title: String(document.title || '') };
  };
  var typeOf = function (value) {
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'array';
    return typeof value;
  };
  var jsonOf = function (value) {
    try {
      var json = JSON.stringify(value);
      return typeof json === 'string' ? json : '';
    } catch (e) {
      return '';
    }
  };
  var globalEval = eval;
  Promise.resolve().then(function () {
    // Indirect: the text runs as a global script, not inside this function.
    return globalEval(scriptText);
  }).then(function (value) {
    var page = where();
    var json = jsonOf(value);
    var text;
    try { text = typeof value === 'string' ? value : json !== '' ? json : String(value); } catch (e) { text = ''; }
    send({ kind: 'scriptResult', requestId: requestId, url: page.url, title: page.title,
      resultType: typeOf(value), resultText: text, resultJson: json });
  }, function (error) {
    var page = where();
    send({ kind: 'scriptResult', requestId: requestId, url: page.url, title: page.title, error: messageOf(error) });
  });
