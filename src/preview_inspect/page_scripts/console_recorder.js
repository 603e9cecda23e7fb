// Records the page's console output and posts it to the preview server in batches.
(function () {
  'use strict';
})();
