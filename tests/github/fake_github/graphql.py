"""A small GraphQL reader and evaluator: enough of the language for the queries gh sends
(operations with variables, aliases, arguments with object and list literals, named and inline
fragments), evaluated against plain Python data. Field lookup is a function the caller gives,
so the data can be a dict tree with a few computed fields."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field

_TOKEN = re.compile(r'\s+|,|#[^\n]*|(\.\.\.|[{}()\[\]:!=$@|&])|("(?:[^"\\]|\\.)*")|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|([_A-Za-z][_0-9A-Za-z]*)')


class GraphQLError(Exception):
    pass


@dataclass
class Field:
    name: str
    alias: str
    args: dict
    selection: list | None  # None for a leaf


@dataclass
class InlineFragment:
    on: str | None
    selection: list


@dataclass
class Spread:
    name: str


@dataclass
class Document:
    operation: list
    fragments: dict = field(default_factory=dict)


class _Var:
    def __init__(self, name):
        self.name = name


def _tokens(text: str):
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise GraphQLError(f"unexpected character {text[pos]!r} at {pos}")
        pos = m.end()
        punct, string, number, name = m.groups()
        if punct:
            out.append(("p", punct))
        elif string is not None:
            out.append(("s", json.loads(string)))
        elif number is not None:
            out.append(("n", float(number) if any(c in number for c in ".eE") else int(number)))
        elif name is not None:
            out.append(("name", name))
    return out


class _Parser:
    def __init__(self, text):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self, kind=None, value=None):
        if self.i >= len(self.toks):
            return None
        tok = self.toks[self.i]
        if (kind and tok[0] != kind) or (value is not None and tok[1] != value):
            return None
        return tok

    def take(self, kind=None, value=None):
        tok = self.peek(kind, value)
        if tok is None:
            got = self.toks[self.i] if self.i < len(self.toks) else "end"
            raise GraphQLError(f"expected {value or kind}, got {got}")
        self.i += 1
        return tok[1]

    def document(self) -> Document:
        doc = Document(operation=[])
        op = None
        while self.peek():
            if self.peek("p", "{"):
                op = self.selection_set()
            elif self.peek("name", "fragment"):
                self.take()
                name = self.take("name")
                self.take("name", "on")
                self.take("name")
                doc.fragments[name] = self.selection_set()
            elif self.peek("name"):
                self.take()  # query / mutation
                if self.peek("name"):
                    self.take()
                if self.peek("p", "("):
                    self.skip_group("(", ")")
                op = self.selection_set()
            else:
                raise GraphQLError(f"unexpected {self.toks[self.i]}")
        if op is None:
            raise GraphQLError("no operation")
        doc.operation = op
        return doc

    def skip_group(self, open_, close):
        depth = 0
        while True:
            tok = self.take()
            if tok == open_:
                depth += 1
            elif tok == close:
                depth -= 1
                if depth == 0:
                    return

    def selection_set(self):
        self.take("p", "{")
        items = []
        while not self.peek("p", "}"):
            if self.peek("p", "..."):
                self.take()
                if self.peek("name", "on"):
                    self.take()
                    on = self.take("name")
                    items.append(InlineFragment(on, self.selection_set()))
                elif self.peek("p", "{"):
                    items.append(InlineFragment(None, self.selection_set()))
                else:
                    items.append(Spread(self.take("name")))
                continue
            name = self.take("name")
            alias = name
            if self.peek("p", ":"):
                self.take()
                alias, name = name, self.take("name")
            args = self.arguments() if self.peek("p", "(") else {}
            sel = self.selection_set() if self.peek("p", "{") else None
            items.append(Field(name, alias, args, sel))
        self.take("p", "}")
        return items

    def arguments(self):
        self.take("p", "(")
        args = {}
        while not self.peek("p", ")"):
            key = self.take("name")
            self.take("p", ":")
            args[key] = self.value()
        self.take("p", ")")
        return args

    def value(self):
        if self.peek("p", "$"):
            self.take()
            return _Var(self.take("name"))
        if self.peek("p", "["):
            self.take()
            out = []
            while not self.peek("p", "]"):
                out.append(self.value())
            self.take()
            return out
        if self.peek("p", "{"):
            self.take()
            out = {}
            while not self.peek("p", "}"):
                key = self.take("name")
                self.take("p", ":")
                out[key] = self.value()
            self.take()
            return out
        kind, val = self.toks[self.i]
        self.i += 1
        if kind == "name":
            return {"true": True, "false": False, "null": None}.get(val, val)
        return val


def parse(text: str) -> Document:
    return _Parser(text).document()


def _bind(value, variables):
    if isinstance(value, _Var):
        return variables.get(value.name)
    if isinstance(value, list):
        return [_bind(v, variables) for v in value]
    if isinstance(value, dict):
        return {k: _bind(v, variables) for k, v in value.items()}
    return value


def execute(doc: Document, root, variables: dict, lookup):
    """Evaluates the operation on `root`. `lookup(obj, name, args)` answers the value of one
    field of `obj` (a dict, list or scalar); its list and dict answers are walked further by the
    field's selection. An inline fragment applies when the object's "__typename" is its type or
    the object names none."""

    def select(obj, selection):
        out = {}
        for item in selection:
            if isinstance(item, Spread):
                frag = doc.fragments.get(item.name)
                if frag is None:
                    raise GraphQLError(f"unknown fragment {item.name}")
                out.update(select(obj, frag))
            elif isinstance(item, InlineFragment):
                kind = obj.get("__typename") if isinstance(obj, dict) else None
                if item.on is None or kind is None or kind == item.on:
                    out.update(select(obj, item.selection))
            else:
                value = lookup(obj, item.name, _bind(item.args, variables))
                out[item.alias] = walk(value, item.selection)
        return out

    def walk(value, selection):
        if selection is None or value is None:
            return value
        if isinstance(value, list):
            return [walk(v, selection) for v in value]
        if isinstance(value, dict):
            return select(value, selection)
        return value

    return select(root, doc.operation)
