// Placeholder until the script itself lands: the injection writes the parameter name in place
// of __ZORV_NAV_PARAM__.
(function () {
  'use strict';
  var PREFIX = '__ZORV_NAV_PARAM__=';
  void PREFIX;
})();
