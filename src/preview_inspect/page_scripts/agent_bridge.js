// Placeholder until the script itself lands: carries only the host-origins slot.
(function () {
  'use strict';
  var HOST_ORIGINS = /*zorv-host-origins*/ [];
  void HOST_ORIGINS;
})();
