// SPDX-License-Identifier: MIT
#include "review_page.h"

#include <cstdint>

namespace {

// The sticky #bar keeps the ticked count and the save button in view while scrolling the panels,
// and pixelated rendering keeps each slice's pixels sharp as the image is stretched to the
// figure's width.
constexpr char kStyle[] =
    "body{font:15px/1.4 sans-serif;margin:1em;background:#f4f4f4;color:#111}"
    ".panel{background:#fff;margin:0 0 1.2em;border:1px solid #bbb}"
    ".panel h2{margin:0;padding:.4em .6em;font-size:15px;background:#2a6f97;color:#fff;"
    "word-break:break-all}"
    ".body{padding:.6em}.pictures{display:flex;gap:1em;align-items:flex-start}"
    "figure{margin:0;flex:1;min-width:0}figcaption{font-size:13px;color:#444}"
    "img{image-rendering:pixelated;width:100%;height:auto;border:1px solid #888}"
    "label{display:block;margin-top:.5em}.none{color:#666}"
    "#bar{position:sticky;top:0;background:#f4f4f4;padding:.5em 0}";

// On saving, the names of the ticked panels, NUL-terminated pairs of the
// path and the name as bytes (kept in base64, since a path need not be
// UTF-8), in the format --names reads.
constexpr char kScript[] =
    "function bytes(text){const s=atob(text);const a=new Uint8Array(s.length);"
    "for(let i=0;i<s.length;i++)a[i]=s.charCodeAt(i);return a;}"
    "function chosen(){return document.querySelectorAll('input.keep:checked');}"
    "function count(){document.getElementById('count').textContent=chosen().length;}"
    "document.querySelectorAll('input.keep').forEach(b=>b.addEventListener('change',count));"
    "document.getElementById('save').addEventListener('click',()=>{"
    "const parts=[];const nul=new Uint8Array([0]);"
    "chosen().forEach(b=>{parts.push(bytes(b.dataset.path),nul,bytes(b.dataset.name),nul);});"
    "const a=document.createElement('a');"
    "a.href=URL.createObjectURL(new Blob(parts,{type:'application/octet-stream'}));"
    "a.download='names';document.body.appendChild(a);a.click();a.remove();});"
    "count();";

std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Each pass packs up to three bytes into the top 24 bits of group; missing trailing bytes stay
  // zero.
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    // With only one or two bytes left, the missing sextets become '=' padding; "ab" packs to
    // 0x616200 and encodes as "YWI=".
    out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
  return out;
}

// Text as HTML shows it; bytes that are not UTF-8 show as U+FFFD in any
// case, and control characters as a visible mark.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // The cast keeps bytes 0x80 and above out of this branch, so multi-byte UTF-8 passes
        // through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "&#xFFFD;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

void addPicture(std::string& page, const std::string& png, const std::string& caption) {
  page += "<figure>";
  // An empty png string stands for no picture, and a placeholder paragraph takes the image's
  // place.
  if (png.empty()) {
    page +=
        "<p class=\"none\">no picture (the samples do not fill this shape, or the build "
        "draws none)</p>";
  } else {
    // The caption also serves as the alt text, escaped the same way, and the PNG bytes are
    // embedded inline as a data URL.
    page +=
        "<img alt=\"" + escaped(caption) + "\" src=\"data:image/png;base64," + base64(png) + "\">";
  }
  page += "<figcaption>" + escaped(caption) + "</figcaption></figure>";
}

void addPanel(std::string& page, const ReviewPanel& panel) {
  page += "<section class=\"panel\"><h2>" + escaped(panel.path) + "</h2><div class=\"body\">";
  page += "<p>" + escaped(panel.reason) + "</p><div class=\"pictures\">";
  // Only the last path component is named in the caption: "a/b/c.nii" gives "c.nii", and a path
  // with no slash is used whole.
  const size_t slash = panel.path.rfind('/');
  const std::string entry = slash == std::string::npos ? panel.path : panel.path.substr(slash + 1);
  addPicture(page, panel.named, "as named: " + entry);
  // Without a suggested name the panel shows only the picture as named, with no second picture and
  // no checkbox.
  if (!panel.suggested.empty())
    addPicture(page, panel.likelier, "as suggested: " + panel.suggested);
  page += "</div>";
  if (panel.suggested.empty()) {
    page += "<p class=\"none\">no name suggested: look at the file itself</p>";
  } else {
    // Path and name go into the data attributes as base64, so the script's bytes() recovers them
    // exactly, even when they are not UTF-8; the base64 alphabet holds no quote or ampersand, so
    // no escaping is needed there.
    page += "<label><input type=\"checkbox\" class=\"keep\" data-path=\"" + base64(panel.path) +
            "\" data-name=\"" + base64(panel.suggested) + "\"> convert it as " +
            escaped(panel.suggested) + "</label>";
  }
  page += "</div></section>\n";
}

}  // namespace

std::string reviewPage(const std::vector<ReviewPanel>& panels, const std::string& trees) {
  // The policy blocks every fetch except data: images and the inline style and script this page
  // carries itself.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
      "<title>zel-batch check: suspicious volumes</title><style>";
  page += kStyle;
  page += "</style></head><body><div id=\"bar\"><h1>Suspicious volumes: ";
  // The heading counts every panel, including those with no suggestion to tick.
  page += std::to_string(panels.size());
  page +=
      "</h1><p>Each volume's middle slices as its name reads it and as the suggested name "
      "reads it. Tick the suggestions to keep, save them (<span id=\"count\">0</span> "
      "ticked) as a names file, and convert with <code>zel-batch convert --names names ";
  // The trees argument is escaped so it shows literally inside the command the reader copies.
  page += escaped(trees);
  page +=
      "</code> from this directory.</p><button id=\"save\">Save the names file</button></div>\n";
  for (const ReviewPanel& panel : panels)
    addPanel(page, panel);
  // The script must come after the panels and the bar, since it looks up input.keep, #count and
  // #save as soon as it runs.
  page += "<script>";
  page += kScript;
  page += "</script></body></html>\n";
  return page;
}
