  var requestId = __QUORVEL_REQUEST_ID__;
  var scriptText = __QUORVEL_SCRIPT__;
  // Half of a surrogate pair (a careless slice leaves one) cannot travel in
  // a message: it reads as the replacement character, as in UTF-8.
  var wellFormed = function (v) {
    v = String(v == null ? '' : v);
    return typeof v.toWellFormed === 'function' ? v.toWellFormed() :
      v.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  };
  var where = function () {
    return { url: wellFormed(location.href || ''), title: wellFormed(document.title || '') };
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
      resultType: typeOf(value), resultText: wellFormed(text), resultJson: wellFormed(json) });
  }, function (error) {
    var page = where();
    send({ kind: 'scriptResult', requestId: requestId, url: page.url, title: page.title, error: wellFormed(messageOf(error)) });
  });
