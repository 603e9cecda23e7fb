#!/usr/bin/python3
"""A stdio MCP server the tests script: one JSON-RPC message per line. Behaviours are chosen
with command-line options; see --help."""
