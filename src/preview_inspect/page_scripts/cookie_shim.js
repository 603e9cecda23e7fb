// Placeholder until the script itself lands.
(function () {
  'use strict';
})();
