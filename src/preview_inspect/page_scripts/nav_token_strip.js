// Removes the proxy's navigation token from the address the page sees, before any other script
// runs. A template: the injection writes the parameter name in place of __ZORV_NAV_PARAM__.
(function () {
  'use strict';
  try {
    var PREFIX = '__ZORV_NAV_PARAM__=';
    var query = location.search.replace(/^\?/, '');
    if (!query) return;
    var pieces = query.split('&');
    var kept = pieces.filter(function (piece) { return piece.indexOf(PREFIX) !== 0; });
    if (kept.length === pieces.length) return;
    var address = location.pathname + (kept.length ? '?' + kept.join('&') : '') + location.hash;
    try {
      history.replaceState(history.state, '', address);
    } catch (e) { /* the page keeps its address */ }
  } catch (e) { /* never into the page */ }
})();
