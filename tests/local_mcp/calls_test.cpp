// Filled in by the facility it tests.
