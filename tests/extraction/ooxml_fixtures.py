#!/usr/bin/python3
"""Writes the office fixtures of the extraction tests into a folder.

Usage: ooxml_fixtures.py <folder>

letter.docx   python-docx: body, two runs, a table, a PAGE field, a tracked deletion, header, footer
slides.pptx   slide10, slide1 (alternate content), slide2 (empty), in that archive order
laughs.docx   a body whose DOCTYPE declares an entity bomb and an external entity
text.odt, table.ods, talk.odp   small OpenDocument packages
shared.docx   300 header parts of 15 MiB each, all over one local entry and its deflate stream
repeat.ods    one row of 20,000 cells, each repeated 4,096 times, the row repeated 4,096 times
"""

import os
import struct
import sys
import zipfile
import zlib

import docx
from docx.oxml.ns import qn
from docx.oxml import OxmlElement

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def run_with(tag, text):
    run = OxmlElement("w:r")
    element = OxmlElement(tag)
    element.set("{http://www.w3.org/XML/1998/namespace}space", "preserve")
    element.text = text
    run.append(element)
    return run


def field_char(kind):
    run = OxmlElement("w:r")
    char = OxmlElement("w:fldChar")
    char.set(qn("w:fldCharType"), kind)
    run.append(char)
    return run


def letter(path):
    document = docx.Document()
    document.add_paragraph("Hallo")
    two = document.add_paragraph()
    two.add_run("Text in ")
    two.add_run("zwei Läufen")
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "a"
    table.cell(0, 1).text = "b"
    page = document.add_paragraph()
    page.add_run("Seite ")
    p = page._p
    p.append(field_char("begin"))
    p.append(run_with("w:instrText", " PAGE "))
    p.append(field_char("separate"))
    p.append(run_with("w:t", "7"))
    p.append(field_char("end"))
    p.append(run_with("w:t", " "))
    deletion = OxmlElement("w:del")
    deletion.set(qn("w:id"), "1")
    deletion.set(qn("w:author"), "Prüfer")
    deletion.set(qn("w:date"), "2024-01-01T00:00:00Z")
    deletion.append(run_with("w:delText", "gelöscht"))
    p.append(deletion)
    section = document.sections[0]
    section.header.paragraphs[0].text = "Kopf"
    section.footer.paragraphs[0].text = "Fuß"
    document.save(path)


SLIDE = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
         'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
         'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
         'xmlns:p14="http://schemas.microsoft.com/office/powerpoint/2010/main">'
         '<p:cSld><p:spTree>{}</p:spTree></p:cSld></p:sld>')


def shape(*paragraphs):
    body = "".join("<a:p>" + "".join(f"<a:r><a:t>{t}</a:t></a:r>" for t in runs) + "</a:p>" for runs in paragraphs)
    return f"<p:sp><p:txBody><a:bodyPr/>{body}</p:txBody></p:sp>"


def slides(path):
    alternate = ('<mc:AlternateContent><mc:Choice Requires="p14">' + shape(["Neu"]) +
                 '</mc:Choice><mc:Fallback>' + shape(["Alt"]) + '</mc:Fallback></mc:AlternateContent>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("ppt/slides/slide10.xml", SLIDE.format(shape(["Letzte ", "Folie"])))
        z.writestr("ppt/slides/slide1.xml", SLIDE.format(shape(["Titel &amp; Thema"], ["Punkt"]) + alternate))
        z.writestr("ppt/slides/_rels/slide1.xml.rels", '<?xml version="1.0"?><Relationships/>')
        z.writestr("ppt/slides/slide2.xml", SLIDE.format(shape([" "])))
        z.writestr("ppt/notesSlides/notesSlide1.xml", SLIDE.format(shape(["Notiz"])))


def laughs(path):
    entities = ['<!ENTITY lol "lol">']
    for i in range(1, 10):
        previous = "lol" if i == 1 else f"lol{i - 1}"
        entities.append(f'<!ENTITY lol{i} "' + f"&{previous};" * 10 + '">')
    entities.append('<!ENTITY xxe SYSTEM "file:///etc/passwd">')
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE w:document [\n' + "\n".join(entities) + "\n]>\n"
            f'<w:document xmlns:w="{W}"><w:body>'
            "<w:p><w:r><w:t>&lol9;</w:t></w:r></w:p>"
            "<w:p><w:r><w:t>&xxe;</w:t></w:r></w:p>"
            "<w:p><w:r><w:t>sicher</w:t></w:r></w:p>"
            "</w:body></w:document>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("word/document.xml", body)


ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"')


def odf(path, mimetype, body):
    content = (f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content {ODF_NS}>'
               f'<office:body>{body}</office:body></office:document-content>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), mimetype, compress_type=zipfile.ZIP_STORED)
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)


def odt(path):
    odf(path, "application/vnd.oasis.opendocument.text",
        "<office:text><text:h>Überschrift</text:h><text:p>Erster<text:s text:c=\"3\"/>Absatz<text:tab/>mit"
        "<text:line-break/>Umbruch</text:p><text:p/>"
        "<table:table><table:table-row><table:table-cell><text:p>a1</text:p></table:table-cell>"
        "<table:table-cell><text:p>b1</text:p></table:table-cell></table:table-row>"
        "<table:table-row><table:table-cell><text:p>a2</text:p></table:table-cell>"
        "<table:table-cell/></table:table-row></table:table>"
        "<text:p>Ende &amp; aus</text:p></office:text>")


def ods(path):
    odf(path, "application/vnd.oasis.opendocument.spreadsheet",
        '<office:spreadsheet><table:table table:name="Umsatz">'
        '<table:table-row><table:table-cell table:number-columns-repeated="3"><text:p>x</text:p></table:table-cell>'
        '<table:table-cell table:number-columns-repeated="1000"/></table:table-row>'
        '<table:table-row><table:table-cell/><table:table-cell><text:p>  zwei\tTeile </text:p>'
        '<text:p>und mehr</text:p></table:table-cell></table:table-row>'
        '<table:table-row table:number-rows-repeated="1048576"/>'
        '</table:table><table:table>'
        '<table:table-row table:number-rows-repeated="2"><table:table-cell><text:p>7</text:p></table:table-cell>'
        '</table:table-row></table:table></office:spreadsheet>')


def odp(path):
    odf(path, "application/vnd.oasis.opendocument.presentation",
        "<office:presentation><draw:page draw:name=\"1\"><draw:frame><draw:text-box><text:p>Eins</text:p>"
        "</draw:text-box></draw:frame><presentation:notes><draw:page-thumbnail/><draw:frame><draw:text-box>"
        "<text:p>Sprechernotiz</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>"
        "<draw:page draw:name=\"2\"><draw:frame><draw:text-box><text:p> </text:p></draw:text-box></draw:frame>"
        "</draw:page><draw:page draw:name=\"3\"><draw:frame><draw:text-box><text:p>Drei<text:s/>und"
        "<text:tab/>vier</text:p></draw:text-box></draw:frame></draw:page></office:presentation>")


def shared_stream_docx(path, parts=300, size=15 << 20):
    """A ZIP whose directory entries all point at one local entry: each inflates the same stream."""
    header = (f'<w:hdr xmlns:w="{W}"><w:p><w:r><w:t>').encode()
    tail = b"</w:t></w:r></w:p></w:hdr>"
    data = header + b"k" * (size - len(header) - len(tail)) + tail
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = packer.compress(data) + packer.flush()
    crc = zlib.crc32(data)
    first = b"word/header1.xml"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(stream), len(data), len(first), 0)
    out = local + first + stream
    directory = b""
    for i in range(1, parts + 1):
        name = f"word/header{i}.xml".encode()
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(stream), len(data),
                                 len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, parts, parts, len(directory), len(out), 0)
    with open(path, "wb") as f:
        f.write(out + directory + end)


def repeat_ods(path):
    cell = '<table:table-cell table:number-columns-repeated="4096"><text:p>x</text:p></table:table-cell>'
    odf(path, "application/vnd.oasis.opendocument.spreadsheet",
        '<office:spreadsheet><table:table><table:table-row table:number-rows-repeated="4096">' + cell * 20000 +
        "</table:table-row></table:table></office:spreadsheet>")


def main():
    folder = sys.argv[1]
    letter(os.path.join(folder, "letter.docx"))
    slides(os.path.join(folder, "slides.pptx"))
    laughs(os.path.join(folder, "laughs.docx"))
    odt(os.path.join(folder, "text.odt"))
    ods(os.path.join(folder, "table.ods"))
    odp(os.path.join(folder, "talk.odp"))
    if "--hostile" in sys.argv:
        shared_stream_docx(os.path.join(folder, "shared.docx"))
        repeat_ods(os.path.join(folder, "repeat.ods"))


if __name__ == "__main__":
    main()
