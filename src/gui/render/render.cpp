#include "gui/render/render.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// From GLFW's native-access header, which would bring in Xlib's macros.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" void* glfwGetX11Display(void);
#include <GL/gl.h>
#include <GL/glext.h>

#include <imgui.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_glfw.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "gui/render/tray_x11.h"

namespace corvane::gui::render {

namespace {

constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr float kFontSize = 15;
constexpr float kHeadingScale = 1.25f;

// ---- fonts ----

struct Fonts {
  ImFontAtlas* atlas = nullptr;
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* heading = nullptr;  // card titles
};

const ImWchar* glyphRanges() {
  static ImVector<ImWchar> ranges;
  if (ranges.empty()) {
    ImFontGlyphRangesBuilder b;
    // Latin-1 and Latin Extended-A (Portuguese and the names printers
    // report), the punctuation our texts and printer names use (dashes,
    // quotes, bullet, ellipsis, per mille, guillemets), the euro sign, the
    // plain arrows, the replacement character drawn for anything else, and
    // the icons. Whole Unicode blocks would only grow the atlas.
    static const ImWchar base[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x20AC,
                                   0x20AC, 0x2190, 0x2199, 0xFFFD, 0xFFFD, 0};
    b.AddRanges(base);
    for (int i = 0; i <= static_cast<int>(Icon::Error); ++i) b.AddText(IconGlyph(static_cast<Icon>(i)));
    b.BuildRanges(&ranges);
  }
  return ranges.Data;
}

// The font file, read once; the atlas only borrows it while it builds.
std::vector<char> readFile(const char* path) {
  std::vector<char> data;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

ImFont* addFont(ImFontAtlas* atlas, std::vector<char>& ttf, float size) {
  ImFontConfig cfg;
  if (ttf.empty()) {
    cfg.SizePixels = size;
    return atlas->AddFontDefault(&cfg);
  }
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.FontDataOwnedByAtlas = false;
  return atlas->AddFontFromMemoryTTF(ttf.data(), static_cast<int>(ttf.size()), size, &cfg, glyphRanges());
}

// The glyphs as an 8-bit coverage map, the only copy kept: each GL context
// uploads it as an alpha texture (a quarter of RGBA's size).
struct AtlasPixels {
  unsigned char* data = nullptr;
  int w = 0, h = 0;
};

const Fonts& fonts() {
  static Fonts f = [] {
    Fonts x;
    x.atlas = new ImFontAtlas();  // shared by every context, for the process's life
    std::vector<char> regular = readFile(kRegularFont), bold = readFile(kBoldFont);
    x.regular = addFont(x.atlas, regular, kFontSize);
    x.bold = addFont(x.atlas, bold, kFontSize);
    x.heading = addFont(x.atlas, bold, kFontSize * kHeadingScale);
    // OpenGL 2 takes any texture height: no rounding up to a power of two.
    x.atlas->Flags |= ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoPowerOfTwoHeight;
    x.atlas->Build();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    x.atlas->GetTexDataAsAlpha8(&px, &w, &h);
    // The glyph tables are built; the font files and configurations go.
    x.atlas->ClearInputData();
    return x;
  }();
  return f;
}

AtlasPixels atlasPixels() {
  AtlasPixels p;
  fonts().atlas->GetTexDataAsAlpha8(&p.data, &p.w, &p.h);
  return p;
}

class FontMetrics : public Metrics {
 public:
  float TextWidth(std::string_view text, bool bold) const override {
    ImFont* f = bold ? fonts().bold : fonts().regular;
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  }
  float LineHeight() const override { return fonts().regular->FontSize + 2; }
};

const FontMetrics& metrics() {
  static const FontMetrics m;
  return m;
}

// ---- colours ----

ImU32 rgb(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
const ImVec4 kAccent = ImVec4(0.18f, 0.42f, 0.80f, 1.0f);
const ImVec4 kSuccess = ImVec4(0.13f, 0.55f, 0.25f, 1.0f);
const ImVec4 kDanger = ImVec4(0.80f, 0.16f, 0.16f, 1.0f);

ImVec4 textColour(Importance i) {
  switch (i) {
    case Importance::High:
      return kAccent;
    case Importance::Success:
      return kSuccess;
    case Importance::Danger:
      return kDanger;
    default:
      return ImGui::GetStyleColorVec4(ImGuiCol_Text);
  }
}

void applyStyle() {
  ImGui::StyleColorsLight();
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowRounding = 4;
  s.FrameRounding = 3;
  s.FramePadding = ImVec2(kFramePadX, kFramePadY);
  s.ItemSpacing = ImVec2(kPadding, kPadding);
  s.ScrollbarSize = kScrollbarSize;
  s.WindowBorderSize = 1;
  s.Colors[ImGuiCol_WindowBg] = ImVec4(0.97f, 0.97f, 0.97f, 1);
  s.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
}

// ---- surfaces: one GLFW window and ImGui context per gui window ----

class GlfwBackend;

// A multi-line entry that wraps at word boundaries. ImGui's multi-line
// input only breaks lines at '\n', so the text it edits carries soft breaks:
// '\n's of our own, known by their positions, that never reach the entry's
// text. After each edit the buffer is unwrapped, wrapped again at the
// entry's width, and the cursor put back at the same character.
struct SoftWrap {
  std::string text;        // the entry's text, without soft breaks
  std::string shown;       // what ImGui edits: the text with soft breaks
  std::vector<bool> soft;  // per byte of shown: a soft break
  float width = -1;        // the width it was wrapped at
  int cursor = 0;          // ImGui's cursor in shown at the last frame
};

size_t utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Wraps text at `width` with the current font: a line breaks before the
// word that would cross it (blanks stay at the end of the line they
// follow); a word longer than a line is cut between characters.
void softWrap(SoftWrap& w, const std::string& text, float width) {
  w.text = text;
  w.width = width;
  w.shown.clear();
  w.soft.clear();
  auto put = [&](std::string_view part, bool soft) {
    w.shown.append(part);
    w.soft.insert(w.soft.end(), part.size(), soft);
  };
  auto textWidth = [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; };
  const std::string_view all = text;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    float x = 0;
    while (pos < end) {
      size_t wordEnd = pos;
      while (wordEnd < end && all[wordEnd] != ' ' && all[wordEnd] != '\t') ++wordEnd;
      size_t blanksEnd = wordEnd;
      while (blanksEnd < end && (all[blanksEnd] == ' ' || all[blanksEnd] == '\t')) ++blanksEnd;
      const std::string_view word = all.substr(pos, wordEnd - pos);
      const float ww = textWidth(word);
      if (x > 0 && x + ww > width) {
        put("\n", true);
        x = 0;
      }
      if (ww > width) {
        for (size_t i = 0; i < word.size();) {
          const size_t n = std::min(utf8Len(static_cast<unsigned char>(word[i])), word.size() - i);
          const float cw = textWidth(word.substr(i, n));
          if (x > 0 && x + cw > width) {
            put("\n", true);
            x = 0;
          }
          put(word.substr(i, n), false);
          x += cw;
          i += n;
        }
      } else {
        put(word, false);
        x += ww;
      }
      put(all.substr(wordEnd, blanksEnd - wordEnd), false);
      x += textWidth(all.substr(wordEnd, blanksEnd - wordEnd));
      pos = blanksEnd;
    }
    if (end == all.size()) break;
    put("\n", false);
    pos = end + 1;
  }
}

// After ImGui changed w.shown into `now` (cursor at `cursor`): the entry's
// new text, wrapped again into w, and the cursor's place in the new
// w.shown. The edit is what lies between the common start and end of the
// two buffers; whatever it inserted is the user's. Deleting only a soft
// break (backspace at the start of a wrapped line, delete at the end of
// one) deletes the character beyond it.
int softEdit(SoftWrap& w, std::string_view now, int cursor) {
  const std::string_view old = w.shown;
  size_t pre = 0;
  while (pre < old.size() && pre < now.size() && old[pre] == now[pre]) ++pre;
  size_t suf = 0;
  while (suf < old.size() - pre && suf < now.size() - pre && old[old.size() - 1 - suf] == now[now.size() - 1 - suf])
    ++suf;
  // Logical text: the kept start, the inserted part, the kept end.
  std::string head, tail;
  for (size_t i = 0; i < pre; ++i) {
    if (!w.soft[i]) head += old[i];
  }
  for (size_t i = old.size() - suf; i < old.size(); ++i) {
    if (!w.soft[i]) tail += old[i];
  }
  const std::string_view inserted = now.substr(pre, now.size() - suf - pre);
  bool onlySoft = inserted.empty() && old.size() - suf > pre;
  for (size_t i = pre; onlySoft && i < old.size() - suf; ++i) onlySoft = w.soft[i];
  // Where the cursor is in the logical text.
  size_t at = 0;
  for (size_t i = 0; i < static_cast<size_t>(std::max(cursor, 0)) && i < now.size(); ++i) {
    if (i < pre) {
      at += w.soft[i] ? 0 : 1;
    } else if (i < now.size() - suf) {
      ++at;
    } else if (!w.soft[i - now.size() + old.size()]) {
      ++at;
    }
  }
  if (onlySoft) {
    if (w.cursor > static_cast<int>(pre) && !head.empty()) {
      size_t cut = head.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
      at -= std::min(at, head.size() - cut);
      head.erase(cut);
    } else if (!tail.empty()) {
      tail.erase(0, std::min(utf8Len(static_cast<unsigned char>(tail[0])), tail.size()));
    }
  }
  softWrap(w, head + std::string(inserted) + tail, w.width);
  // The same character in the new buffer, after any soft break before it.
  size_t seen = 0, place = 0;
  while (place < w.shown.size() && (seen < at || w.soft[place])) {
    if (!w.soft[place]) ++seen;
    ++place;
  }
  return static_cast<int>(place);
}

int softWrapCallback(ImGuiInputTextCallbackData* data) {
  auto& w = *static_cast<SoftWrap*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
    int cursor = softEdit(w, std::string_view(data->Buf, static_cast<size_t>(data->BufTextLen)), data->CursorPos);
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, w.shown.data(), w.shown.data() + w.shown.size());
    data->CursorPos = data->SelectionStart = data->SelectionEnd = cursor;
  }
  w.cursor = data->CursorPos;
  return 0;
}

struct Surface {
  GlfwBackend* owner = nullptr;
  std::weak_ptr<Window> win;
  Window* key = nullptr;
  GLFWwindow* glfw = nullptr;
  ImGuiContext* ctx = nullptr;
  bool popup = false;
  bool mapped = false;
  bool everFocused = false;
  std::string title;
  Size size;                                  // the size last given to GLFW
  int focusRequests = 0;                      // the window's count last applied
  int entryFocus = 0;                         // its widget-focus count last applied
  std::map<const Widget*, int> tabSeen;       // tab selected at the last frame
  std::map<const Widget*, float> listScroll;  // list scroll at the last frame
  std::map<const Widget*, SoftWrap> wraps;    // wrapping multi-line entries
  GLuint fontTex = 0;                         // the atlas in this context
  std::uint64_t shown = 0;                    // fingerprint of the picture on screen
  bool damaged = true;                        // the screen needs the picture again
  int presented = 0;                          // pictures put on the screen
};

GlfwBackend* backendOf(App& app);

// Draws the widget tree of one window into the current ImGui context.
class Painter {
 public:
  Painter(Surface& s, const WindowPtr& win, bool input) : s_(s), win_(win), input_(input) {}

  void Draw(const WidgetPtr& w, ImVec2 origin);

 private:
  void at(ImVec2 origin, Rect r) { ImGui::SetCursorPos(ImVec2(origin.x + r.X, origin.y + r.Y)); }
  ImVec2 screen(ImVec2 origin, float x, float y) {
    ImVec2 wp = ImGui::GetWindowPos();
    return ImVec2(wp.x + origin.x + x - ImGui::GetScrollX(), wp.y + origin.y + y - ImGui::GetScrollY());
  }
  void label(Label& l, ImVec2 o);
  void button(Button& b, ImVec2 o);
  void entry(const std::shared_ptr<Entry>& e, ImVec2 o);
  void select(Select& sel, ImVec2 o);
  void tabs(Tabs& t, ImVec2 o);
  void list(List& l, ImVec2 o);
  void scroll(Scroll& sc, ImVec2 o);
  void card(Card& c, ImVec2 o);
  void form(Form& f, ImVec2 o);

  Surface& s_;
  WindowPtr win_;
  bool input_;
};

void Painter::Draw(const WidgetPtr& in, ImVec2 o) {
  // A handler run while drawing may replace the tree this widget hangs in:
  // hold it, and walk copies of child lists.
  WidgetPtr w = in;
  if (!w || !w->Visible()) return;
  ImGui::PushID(w.get());
  Rect r = w->Bounds();
  switch (w->kind()) {
    case Kind::Label:
      label(static_cast<Label&>(*w), o);
      break;
    case Kind::Button:
      button(static_cast<Button&>(*w), o);
      break;
    case Kind::Entry:
      entry(std::static_pointer_cast<Entry>(w), o);
      break;
    case Kind::Select:
      select(static_cast<Select&>(*w), o);
      break;
    case Kind::Separator: {
      auto& sep = static_cast<Separator&>(*w);
      ImU32 col = ImGui::GetColorU32(ImGuiCol_Separator);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      if (sep.Vertical()) {
        float x = r.X + r.W / 2;
        dl->AddLine(screen(o, x, r.Y), screen(o, x, r.Y + r.H), col);
      } else {
        float y = r.Y + r.H / 2;
        dl->AddLine(screen(o, r.X, y), screen(o, r.X + r.W, y), col);
      }
      break;
    }
    case Kind::ProgressBar: {
      auto& p = static_cast<ProgressBar&>(*w);
      at(o, r);
      std::string text = p.Text();
      ImGui::ProgressBar(static_cast<float>(p.Shown()), ImVec2(r.W, r.H), text.c_str());
      break;
    }
    case Kind::Tabs:
      tabs(static_cast<Tabs&>(*w), o);
      break;
    case Kind::List:
      list(static_cast<List&>(*w), o);
      break;
    case Kind::Scroll:
      scroll(static_cast<Scroll&>(*w), o);
      break;
    case Kind::Card:
      card(static_cast<Card&>(*w), o);
      break;
    case Kind::Form:
      form(static_cast<Form&>(*w), o);
      break;
    default:
      for (auto& c : w->ShownChildren()) Draw(c, o);
      break;
  }
  ImGui::PopID();
}

void Painter::label(Label& l, ImVec2 o) {
  Rect r = l.Bounds();
  const Metrics& m = metrics();
  ImGui::PushFont(l.Bold() ? fonts().bold : fonts().regular);
  ImGui::PushStyleColor(ImGuiCol_Text, textColour(l.GetImportance()));
  float y = r.Y;
  for (auto& line : l.Lines(m)) {
    float x = r.X + kTextInset;
    if (l.Alignment() == Align::Center) x = r.X + std::max(0.0f, (r.W - m.TextWidth(line, l.Bold())) / 2);
    ImGui::SetCursorPos(ImVec2(o.x + x, o.y + y + 1));
    ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
    y += m.LineHeight();
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void Painter::button(Button& b, ImVec2 o) {
  Rect r = b.Bounds();
  std::string text = b.Text();
  const char* glyph = IconGlyph(b.GetIcon());
  if (*glyph) {
    if (text.empty())
      text = glyph;
    else if (b.GetIconPlacement() == IconPlacement::Trailing)
      text = text + " " + glyph;
    else
      text = std::string(glyph) + " " + text;
  }
  int colours = 0;
  if (b.GetImportance() == Importance::High) {
    ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.25f, 0.50f, 0.88f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.12f, 0.34f, 0.70f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    colours = 4;
  } else if (b.GetImportance() == Importance::Low) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    colours = 1;
  } else if (b.GetImportance() == Importance::Danger) {
    ImGui::PushStyleColor(ImGuiCol_Button, kDanger);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    colours = 2;
  }
  at(o, r);
  ImGui::BeginDisabled(!b.Enabled() || !input_);
  bool pressed = ImGui::Button((text + "##b").c_str(), ImVec2(r.W, r.H));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(colours);
  if (pressed) b.Tap();
}

void Painter::entry(const std::shared_ptr<Entry>& e, ImVec2 o) {
  Rect r = e->Bounds();
  at(o, r);
  if (input_ && win_->Focused() == e && s_.entryFocus != win_->FocusRequests()) {
    ImGui::SetKeyboardFocusHere();
    s_.entryFocus = win_->FocusRequests();
  }
  std::string text = e->Text();
  ImGui::BeginDisabled(!e->Enabled() || !input_);
  bool changed;
  if (e->MultiLine() && e->Wrap()) {
    // Room for the scrollbar that more rows than fit bring, and for the
    // blanks a line may end with.
    float width = r.W - 2 * kFramePadX - kScrollbarSize - ImGui::CalcTextSize("  ").x;
    SoftWrap& w = s_.wraps[e.get()];
    width = std::max(width, 1.0f);
    if (w.text != text || w.width != width) softWrap(w, text, width);
    std::string shown = w.shown;
    // ImGui's rows are a font size apart, closer than the toolkit's lines:
    // the box is as tall as its rows below its top margin, so that no sixth
    // row peeks in below them (ImGui clips to the frame, margins included).
    const float tall = std::min(r.H, static_cast<float>(e->Rows()) * ImGui::GetFontSize() + kFramePadY);
    changed = ImGui::InputTextMultiline("##e", &shown, ImVec2(r.W, tall),
                                        ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways,
                                        softWrapCallback, &w);
    if (changed) text = w.text;
    if (text.empty() && !ImGui::IsItemActive() && !e->Placeholder().empty()) {
      ImGui::GetWindowDrawList()->AddText(screen(o, r.X + kFramePadX, r.Y + kFramePadY),
                                          ImGui::GetColorU32(ImGuiCol_TextDisabled), e->Placeholder().c_str());
    }
  } else if (e->MultiLine()) {
    changed = ImGui::InputTextMultiline("##e", &text, ImVec2(r.W, r.H));
    if (text.empty() && !ImGui::IsItemActive() && !e->Placeholder().empty()) {
      ImGui::GetWindowDrawList()->AddText(screen(o, r.X + kFramePadX, r.Y + kFramePadY),
                                          ImGui::GetColorU32(ImGuiCol_TextDisabled), e->Placeholder().c_str());
    }
  } else {
    ImGui::SetNextItemWidth(r.W);
    changed = ImGui::InputTextWithHint("##e", e->Placeholder().c_str(), &text);
  }
  ImGui::EndDisabled();
  if (changed) e->SetText(text);
}

void Painter::select(Select& sel, ImVec2 o) {
  Rect r = sel.Bounds();
  at(o, r);
  ImGui::SetNextItemWidth(r.W);
  std::string preview = sel.Selected().empty() ? sel.Placeholder() : sel.Selected();
  ImGui::BeginDisabled(!sel.Enabled() || !input_);
  // The list opens in a window of its own: with the padding of the scroll
  // area around the select (none), its first choice's highlight, which
  // reaches above the choice, would be cut at the list's top.
  static const ImVec2 kPopupPadding = ImGuiStyle().WindowPadding;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kPopupPadding);
  const bool open = ImGui::BeginCombo("##s", preview.c_str());
  ImGui::PopStyleVar();
  if (open) {
    std::string chosen;
    for (auto& opt : sel.Options()) {
      if (ImGui::Selectable(opt.c_str(), opt == sel.Selected())) chosen = opt;
    }
    ImGui::EndCombo();
    if (!chosen.empty()) sel.SetSelected(chosen);
  }
  ImGui::EndDisabled();
}

void Painter::tabs(Tabs& t, ImVec2 o) {
  Rect r = t.Bounds();
  at(o, r);
  // A selection made by the program since the last frame is pushed into
  // the bar; one made by a click is reported through Select.
  int& seen = s_.tabSeen.try_emplace(&t, -1).first->second;
  bool programmatic = seen != t.Selected();
  ImGui::BeginDisabled(!input_);
  if (ImGui::BeginTabBar("##tabs")) {
    const auto items = t.Items();
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
      std::string label = items[i].Text;
      if (*IconGlyph(items[i].TabIcon)) label = std::string(IconGlyph(items[i].TabIcon)) + " " + label;
      label += "###tab" + std::to_string(i);
      ImGuiTabItemFlags flags = programmatic && i == t.Selected() ? ImGuiTabItemFlags_SetSelected : 0;
      if (ImGui::BeginTabItem(label.c_str(), nullptr, flags)) {
        if (!programmatic && i != t.Selected()) t.Select(i);
        ImGui::EndTabItem();
      }
    }
    ImGui::EndTabBar();
  }
  ImGui::EndDisabled();
  seen = t.Selected();
  // The selection may have changed this frame: lay the tab out again.
  t.Arrange(metrics(), r);
  for (auto& c : t.ShownChildren()) Draw(c, o);
}

void Painter::list(List& l, ImVec2 o) {
  Rect r = l.Bounds();
  at(o, r);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##list", ImVec2(r.W, r.H), false);
  float imY = ImGui::GetScrollY();
  auto [it, fresh] = s_.listScroll.try_emplace(&l, imY);
  if (!fresh && imY != it->second) {
    l.SetScrollOffset(imY);  // the user scrolled
    l.Arrange(metrics(), r);
  } else if (l.ScrollOffset() != imY) {
    ImGui::SetScrollY(l.ScrollOffset());  // the program scrolled
  }
  it->second = l.ScrollOffset();
  ImVec2 origin(0, 0);
  const auto rows = l.ShownRows();
  for (auto& [row, tmpl] : rows) {
    Rect tr = tmpl->Bounds();
    ImGui::PushID(row);
    ImGui::SetCursorPos(ImVec2(tr.X, tr.Y));
    // The row's own widgets are drawn over the row, and win over it.
    if (input_ &&
        ImGui::Selectable("##row", l.SelectedRow() == row, ImGuiSelectableFlags_AllowItemOverlap, ImVec2(tr.W, tr.H))) {
      l.Select(row);
    }
    Draw(tmpl, origin);
    ImGui::PopID();
  }
  ImGui::SetCursorPos(ImVec2(0, static_cast<float>(l.Length()) * l.RowHeight()));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void Painter::scroll(Scroll& sc, ImVec2 o) {
  Rect r = sc.Bounds();
  at(o, r);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGuiWindowFlags flags = sc.Direction() == ScrollDirection::Both ? ImGuiWindowFlags_HorizontalScrollbar : 0;
  ImGui::BeginChild("##scroll", ImVec2(r.W, r.H), false, flags);
  Draw(sc.Content(), ImVec2(0, 0));
  ImGui::SetCursorPos(ImVec2(sc.ContentSize().W, sc.ContentSize().H));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void Painter::card(Card& c, ImVec2 o) {
  Rect r = c.Bounds();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(screen(o, r.X, r.Y), screen(o, r.X + r.W, r.Y + r.H), rgb(255, 255, 255), 4);
  dl->AddRect(screen(o, r.X, r.Y), screen(o, r.X + r.W, r.Y + r.H), rgb(210, 210, 210), 4);
  ImGui::PushFont(fonts().heading);
  ImGui::SetCursorPos(ImVec2(o.x + r.X + 2 * kPadding, o.y + r.Y + 2 * kPadding));
  ImGui::TextUnformatted(c.Text().c_str());
  ImGui::PopFont();
  if (!c.Subtitle().empty()) {
    ImGui::SetCursorPos(ImVec2(o.x + r.X + 2 * kPadding, o.y + r.Y + 2 * kPadding + metrics().LineHeight() * 1.25f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(c.Subtitle().c_str());
    ImGui::PopStyleColor();
  }
  Draw(c.Content(), o);
}

void Painter::form(Form& f, ImVec2 o) {
  const auto items = f.Items();
  ImGui::PushFont(fonts().bold);
  for (auto& it : items) {
    if (!it.Widget || !it.Widget->Visible()) continue;
    Rect wr = it.Widget->Bounds();
    ImGui::SetCursorPos(ImVec2(o.x + f.Bounds().X + kTextInset, o.y + wr.Y + kFramePadY));
    ImGui::TextUnformatted(it.Text.c_str());
  }
  ImGui::PopFont();
  for (auto& it : items) Draw(it.Widget, o);
}

// ---- the backend ----

void glfwErrorLog(int code, const char* text) { std::fprintf(stderr, "[gui] glfw error %d: %s\n", code, text); }

// GLFW, and the X connection its windows and GL contexts live on, runs
// only while some window has a surface: ending it makes the GL driver close
// its screen, so that a tray whose window was shown once does not keep the
// driver's threads and buffers (Mesa's software renderer) while it waits
// closed for weeks. Surfaces are counted over every App of the process.
bool glfwUp = false;
int glfwSurfaces = 0;

bool glfwStart() {
  if (!glfwUp) {
    glfwSetErrorCallback(glfwErrorLog);
    glfwUp = glfwInit() == GLFW_TRUE;
  }
  return glfwUp;
}

void glfwEndWhenUnused() {
  if (glfwUp && glfwSurfaces == 0) {
    glfwTerminate();
    glfwUp = false;
  }
}

using GenFramebuffers = void (*)(GLsizei, GLuint*);
using BindFramebuffer = void (*)(GLenum, GLuint);
using FramebufferRenderbuffer = void (*)(GLenum, GLenum, GLenum, GLuint);
using GenRenderbuffers = void (*)(GLsizei, GLuint*);
using BindRenderbuffer = void (*)(GLenum, GLuint);
using RenderbufferStorage = void (*)(GLenum, GLenum, GLsizei, GLsizei);
using DeleteFramebuffers = void (*)(GLsizei, const GLuint*);
using DeleteRenderbuffers = void (*)(GLsizei, const GLuint*);
using CheckFramebufferStatus = GLenum (*)(GLenum);

// The atlas as an alpha texture of the current context: colours come from
// the vertices, coverage from the texture (GL_MODULATE).
GLuint uploadAtlas() {
  AtlasPixels px = atlasPixels();
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, px.w, px.h, 0, GL_ALPHA, GL_UNSIGNED_BYTE, px.data);
  return tex;
}

// ImGui's triangles through the fixed-function pipeline of OpenGL 2.
void renderDrawData(const ImDrawData* dd, int fbw, int fbh) {
  glViewport(0, 0, fbw, fbh);
  glClearColor(0.97f, 0.97f, 0.97f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (fbw <= 0 || fbh <= 0 || !dd) return;
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  ImVec2 pos = dd->DisplayPos, scale = dd->FramebufferScale;
  glOrtho(pos.x, pos.x + dd->DisplaySize.x, pos.y + dd->DisplaySize.y, pos.y, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* cl = dd->CmdLists[n];
    const ImDrawVert* vtx = cl->VtxBuffer.Data;
    const ImDrawIdx* idx = cl->IdxBuffer.Data;
    glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), &vtx->pos);
    glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), &vtx->uv);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), &vtx->col);
    for (const ImDrawCmd& cmd : cl->CmdBuffer) {
      if (cmd.UserCallback) {
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(cl, &cmd);
        continue;
      }
      float x0 = (cmd.ClipRect.x - pos.x) * scale.x, y0 = (cmd.ClipRect.y - pos.y) * scale.y;
      float x1 = (cmd.ClipRect.z - pos.x) * scale.x, y1 = (cmd.ClipRect.w - pos.y) * scale.y;
      if (x1 <= x0 || y1 <= y0) continue;
      glScissor(static_cast<int>(x0), static_cast<int>(fbh - y1), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd.GetTexID())));
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                     sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT, idx + cmd.IdxOffset);
    }
  }
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisable(GL_SCISSOR_TEST);
}

// A fingerprint of everything a frame would put on the screen (FNV-1a over
// the vertices, indices and commands): equal fingerprints, equal pictures.
std::uint64_t fingerprint(const ImDrawData* dd) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&dd->DisplaySize, sizeof dd->DisplaySize);
  for (int n = 0; n < dd->CmdListsCount; ++n) {
    const ImDrawList* cl = dd->CmdLists[n];
    mix(cl->VtxBuffer.Data, static_cast<size_t>(cl->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(cl->IdxBuffer.Data, static_cast<size_t>(cl->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : cl->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
    }
  }
  return h;
}

class GlfwBackend : public Backend {
 public:
  GlfwBackend() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  ~GlfwBackend() override {
    for (auto& s : surfaces_) destroy(*s);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool HasNotificationArea() override { return TrayIconX11::HostPresent(); }

  // The loop sleeps in poll(2) on the X connections and this pipe: one
  // byte wakes it (a full pipe already will).
  void Wake() override {
    if (wake_[1] < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

  void Loop(App& app) override {
    if (!init(app)) {
      std::fprintf(stderr, "[gui] no display: running without windows\n");
      while (!app.QuitRequested()) {
        app.RunPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    auto lastDrawn = std::chrono::steady_clock::now();
    while (!app.QuitRequested()) {
      drainWake();
      if (app.RunPending() > 0) frames_ = 3;
      sync(app);
      // Frames follow input, UI actions and exposure (a few, so that ImGui
      // settles); a frame whose picture equals the one on the screen costs
      // no GL work. Nothing is drawn while nothing happens, except for the
      // text cursor's blink while an entry has the keyboard.
      auto now = std::chrono::steady_clock::now();
      bool typing = typingIn();
      if (typing && now - lastDrawn >= kBlink) frames_ = std::max(frames_, 1);
      bool drew = false;
      if (frames_ > 0) {
        for (auto& s : surfaces_) {
          if (s->mapped) {
            frame(*s, false);
            drew = true;
          }
        }
        --frames_;
        lastDrawn = now;
      }
      processTray(app);
      if (frames_ > 0 && drew) {
        if (glfwUp) glfwPollEvents();
        continue;
      }
      int timeout = -1;
      if (typingIn()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastDrawn + kBlink - now).count();
        timeout = static_cast<int>(std::max<long long>(left, 1));
      }
      WaitForX(glfwUp ? glfwGetX11Display() : nullptr, tray_.XDisplay(), wake_[0], timeout);
      if (glfwUp) glfwPollEvents();
    }
    closePopup();
    for (auto& s : surfaces_) destroy(*s);
    surfaces_.clear();
    glfwEndWhenUnused();
  }

  void drainWake() {
    char buf[64];
    while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  // True when an entry of a shown window has the keyboard.
  bool typingIn() {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    bool typing = false;
    for (auto& s : surfaces_) {
      if (!s->mapped || !s->ctx) continue;
      ImGui::SetCurrentContext(s->ctx);
      typing = typing || ImGui::GetIO().WantTextInput;
    }
    ImGui::SetCurrentContext(prev);
    return typing;
  }

  // No GL context exists before a window is shown: the GL driver (with
  // Mesa's software renderer, LLVM) is loaded by the first one.
  bool init(App& app) {
    if (live_) return true;
    if (!glfwStart() || !glfwGetX11Display()) return false;
    live_ = true;
    fonts();
    app_ = &app;
    if (auto* d = app.GetDesktop()) {
      d->SetOnChange([this] { trayDirty_ = true; });
      trayDirty_ = true;
    }
    return true;
  }

  // Surfaces follow the windows: made when shown, resized, retitled, and
  // destroyed, GL context and all, once their window is hidden or closed.
  void sync(App& app) {
    auto wins = app.Windows();
    if (popup_ && !popup_->Closed()) wins.push_back(popup_);
    reap();
    for (auto& w : wins) {
      if (!w->Shown()) continue;
      Surface* s = ensure(w);
      if (!s) continue;
      apply(*s, w);
    }
    glfwEndWhenUnused();
  }

  // Surfaces of closed windows go, and of hidden ones unless told not to;
  // a hidden window comes back where it was.
  void reap(bool hidden = true) {
    for (auto& s : surfaces_) {
      auto w = s->win.lock();
      if (w && (w->Shown() || (!hidden && !w->Closed()))) continue;
      if (w && !w->Closed() && s->mapped && !s->popup) {
        int x = 0, y = 0;
        glfwGetWindowPos(s->glfw, &x, &y);
        places_[s->key] = Place{w, x, y};
      }
      if (!w || w->Closed()) places_.erase(s->key);
      destroy(*s);
    }
    surfaces_.erase(std::remove_if(surfaces_.begin(), surfaces_.end(), [](auto& s) { return s->glfw == nullptr; }),
                    surfaces_.end());
  }

  Surface* find(const Window* w) {
    for (auto& s : surfaces_) {
      if (s->key == w) return s.get();
    }
    return nullptr;
  }

  Surface* ensure(const WindowPtr& w) {
    if (Surface* s = find(w.get())) return s;
    if (!glfwStart()) return nullptr;
    auto s = std::make_unique<Surface>();
    s->owner = this;
    s->win = w;
    s->key = w.get();
    s->popup = w->Popup();
    s->title = w->Title();
    s->size = w->GetSize(metrics());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    if (s->popup) {
      glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
      glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    }
    s->glfw =
        glfwCreateWindow(static_cast<int>(s->size.W), static_cast<int>(s->size.H), s->title.c_str(), nullptr, nullptr);
    glfwDefaultWindowHints();
    if (!s->glfw) return nullptr;
    ++glfwSurfaces;
    if (auto it = places_.find(s->key); it != places_.end()) {
      if (it->second.win.lock() == w) glfwSetWindowPos(s->glfw, it->second.x, it->second.y);
      places_.erase(it);
    }
    glfwSetWindowUserPointer(s->glfw, s.get());
    glfwMakeContextCurrent(s->glfw);
    s->fontTex = uploadAtlas();
    s->ctx = ImGui::CreateContext(fonts().atlas);
    ImGui::SetCurrentContext(s->ctx);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    applyStyle();
    ImGui::GetIO().FontDefault = fonts().regular;
    // Our own callbacks pick the context of the window the event is for,
    // so input never lands in another window.
    ImGui_ImplGlfw_InitForOpenGL(s->glfw, false);
    ImGui::GetIO().BackendRendererName = "corvane_gl2";
    glfwSetMouseButtonCallback(s->glfw, [](GLFWwindow* g, int b, int a, int m) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_MouseButtonCallback(g, b, a, m);
        bk->frames_ = 3;
      }
    });
    glfwSetScrollCallback(s->glfw, [](GLFWwindow* g, double x, double y) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_ScrollCallback(g, x, y);
        bk->frames_ = 3;
      }
    });
    glfwSetKeyCallback(s->glfw, [](GLFWwindow* g, int k, int sc, int a, int m) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_KeyCallback(g, k, sc, a, m);
        bk->frames_ = 3;
      }
    });
    glfwSetCharCallback(s->glfw, [](GLFWwindow* g, unsigned int c) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_CharCallback(g, c);
        bk->frames_ = 3;
      }
    });
    glfwSetCursorEnterCallback(s->glfw, [](GLFWwindow* g, int e) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_CursorEnterCallback(g, e);
        bk->frames_ = 3;
      }
    });
    glfwSetCursorPosCallback(s->glfw, [](GLFWwindow* g, double, double) {
      if (auto* bk = route(g)) bk->frames_ = 3;
    });
    glfwSetWindowFocusCallback(s->glfw, [](GLFWwindow* g, int f) {
      if (auto* bk = route(g)) {
        ImGui_ImplGlfw_WindowFocusCallback(g, f);
        bk->frames_ = 3;
        bk->focusChanged(g, f != 0);
      }
    });
    glfwSetWindowSizeCallback(s->glfw, [](GLFWwindow* g, int w, int h) {
      auto* sf = static_cast<Surface*>(glfwGetWindowUserPointer(g));
      if (auto win = sf->win.lock()) {
        if (w > 0 && h > 0) {
          win->Resize(static_cast<float>(w), static_cast<float>(h));
          sf->size = {static_cast<float>(w), static_cast<float>(h)};
        }
      }
      sf->damaged = true;
      sf->owner->frames_ = 3;
    });
    glfwSetWindowCloseCallback(s->glfw, [](GLFWwindow* g) {
      glfwSetWindowShouldClose(g, GLFW_FALSE);
      auto* sf = static_cast<Surface*>(glfwGetWindowUserPointer(g));
      if (auto win = sf->win.lock()) win->UserClose();
      sf->owner->frames_ = 3;
    });
    glfwSetWindowRefreshCallback(s->glfw, [](GLFWwindow* g) {
      auto* sf = static_cast<Surface*>(glfwGetWindowUserPointer(g));
      sf->damaged = true;
      sf->owner->frames_ = std::max(sf->owner->frames_, 1);
    });
    setIcon(s->glfw);
    surfaces_.push_back(std::move(s));
    return surfaces_.back().get();
  }

  static GlfwBackend* route(GLFWwindow* g) {
    auto* sf = static_cast<Surface*>(glfwGetWindowUserPointer(g));
    if (!sf || !sf->ctx) return nullptr;
    ImGui::SetCurrentContext(sf->ctx);
    return sf->owner;
  }

  // The application's icon on the window (window managers show it).
  void setIcon(GLFWwindow* g) {
    const auto& png = app_ ? app_->Info().IconPNG : std::vector<std::uint8_t>{};
    if (png.empty()) return;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
    if (!px) return;
    GLFWimage img{w, h, px};
    glfwSetWindowIcon(g, 1, &img);
    stbi_image_free(px);
  }

  void apply(Surface& s, const WindowPtr& w) {
    if (s.title != w->Title()) {
      s.title = w->Title();
      glfwSetWindowTitle(s.glfw, s.title.c_str());
    }
    Size want = w->GetSize(metrics());
    if (want.W != s.size.W || want.H != s.size.H) {
      s.size = want;
      glfwSetWindowSize(s.glfw, static_cast<int>(want.W), static_cast<int>(want.H));
    }
    if (w->CenterRequested() && !s.mapped && !s.popup) {
      if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) {
          glfwSetWindowPos(s.glfw, std::max(0, (mode->width - static_cast<int>(want.W)) / 2),
                           std::max(0, (mode->height - static_cast<int>(want.H)) / 2));
        }
      }
    }
    if (w->Shown() && !s.mapped) {
      glfwShowWindow(s.glfw);
      s.mapped = true;
      s.damaged = true;
      frames_ = 3;
    }
    if (s.mapped && s.focusRequests != w->FocusRequests()) {
      s.focusRequests = w->FocusRequests();
      glfwFocusWindow(s.glfw);
    }
  }

  void destroy(Surface& s) {
    if (!s.glfw) return;
    glfwMakeContextCurrent(s.glfw);
    ImGui::SetCurrentContext(s.ctx);
    ImGui_ImplGlfw_Shutdown();
    ImGui::GetIO().BackendRendererName = nullptr;
    ImGui::DestroyContext(s.ctx);
    if (s.fontTex) glDeleteTextures(1, &s.fontTex);
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(s.glfw);
    --glfwSurfaces;
    s.glfw = nullptr;
    s.ctx = nullptr;
    s.fontTex = 0;
  }

  // One frame of one surface, onto its window or (offscreen) into the
  // bound framebuffer at the window's size.
  void frame(Surface& s, bool offscreen) {
    auto w = s.win.lock();
    if (!w) return;
    glfwMakeContextCurrent(s.glfw);
    ImGui::SetCurrentContext(s.ctx);
    // Every context has the atlas as a texture of its own.
    fonts().atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(s.fontTex)));
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    Size size = w->GetSize(metrics());
    if (offscreen) {
      io.DisplaySize = ImVec2(size.W, size.H);
      io.DisplayFramebufferScale = ImVec2(1, 1);
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    } else {
      size = {io.DisplaySize.x, io.DisplaySize.y};
    }
    ImGui::NewFrame();
    w->Layout(metrics(), size);
    bool dialogs = !w->Dialogs().empty();

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(size.W, size.H));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(2);
    {
      // Menu items read from the left, as menus do.
      if (s.popup) ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0, 0.5f));
      Painter p(s, w, !dialogs);
      p.Draw(w->Content(), ImVec2(0, 0));
      if (s.popup) ImGui::PopStyleVar();
    }
    if (dialogs) {
      // Dim what the dialogs cover.
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(size.W, size.H), rgb(0, 0, 0, 90));
    }
    ImGui::End();

    const auto stack = w->Dialogs();
    for (size_t i = 0; i < stack.size(); ++i) {
      auto d = stack[i];
      bool top = i + 1 == stack.size();
      Rect br = d->Body()->Bounds();
      float titleH = ImGui::GetFrameHeight();
      ImGui::SetNextWindowPos(ImVec2(size.W / 2, size.H / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
      ImGui::SetNextWindowSize(ImVec2(br.W + 2 * kPadding, br.H + titleH + 2 * kPadding));
      if (top) ImGui::SetNextWindowFocus();
      std::string id = d->Title() + "###dialog" + std::to_string(reinterpret_cast<std::uintptr_t>(d.get()));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin(id.c_str(), nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
      ImGui::PopStyleVar();
      Painter p(s, w, top);
      p.Draw(d->Body(), ImVec2(kPadding, titleH + kPadding));
      ImGui::End();
    }

    ImGui::Render();
    int fbw = static_cast<int>(size.W), fbh = static_cast<int>(size.H);
    if (!offscreen) {
      glfwGetFramebufferSize(s.glfw, &fbw, &fbh);
      std::uint64_t fp = fingerprint(ImGui::GetDrawData()) ^ (static_cast<std::uint64_t>(fbw) << 32 | fbh);
      if (fp == s.shown && !s.damaged) return;
      s.shown = fp;
      s.damaged = false;
    }
    renderDrawData(ImGui::GetDrawData(), fbw, fbh);
    if (!offscreen) {
      glfwSwapBuffers(s.glfw);
      ++s.presented;
    } else {
      s.damaged = true;  // the screen's buffer was not the one drawn
    }
  }

  base::Result<Image> capture(App& app, const WindowPtr& win) {
    if (!init(app)) return base::New("gui: no display to draw on");
    if (!win || win->Closed()) return base::New("gui: window is closed");
    // A hidden window's surface stays for the next pictures until the loop
    // next looks at the windows.
    reap(false);
    Surface* s = ensure(win);
    if (!s) return base::New("gui: cannot create a window surface");
    Size size = win->GetSize(metrics());
    int w = static_cast<int>(std::lround(size.W)), h = static_cast<int>(std::lround(size.H));
    if (w <= 0 || h <= 0) return base::New("gui: window has no size");
    glfwMakeContextCurrent(s->glfw);
    auto gen = reinterpret_cast<GenFramebuffers>(glfwGetProcAddress("glGenFramebuffers"));
    auto bind = reinterpret_cast<BindFramebuffer>(glfwGetProcAddress("glBindFramebuffer"));
    auto attach = reinterpret_cast<FramebufferRenderbuffer>(glfwGetProcAddress("glFramebufferRenderbuffer"));
    auto genRB = reinterpret_cast<GenRenderbuffers>(glfwGetProcAddress("glGenRenderbuffers"));
    auto bindRB = reinterpret_cast<BindRenderbuffer>(glfwGetProcAddress("glBindRenderbuffer"));
    auto storage = reinterpret_cast<RenderbufferStorage>(glfwGetProcAddress("glRenderbufferStorage"));
    auto delFB = reinterpret_cast<DeleteFramebuffers>(glfwGetProcAddress("glDeleteFramebuffers"));
    auto delRB = reinterpret_cast<DeleteRenderbuffers>(glfwGetProcAddress("glDeleteRenderbuffers"));
    auto status = reinterpret_cast<CheckFramebufferStatus>(glfwGetProcAddress("glCheckFramebufferStatus"));
    if (!gen || !bind || !attach || !genRB || !bindRB || !storage || !delFB || !delRB || !status) {
      return base::New("gui: OpenGL framebuffer objects are not available");
    }
    GLuint fb = 0, rb = 0;
    gen(1, &fb);
    bind(GL_FRAMEBUFFER, fb);
    genRB(1, &rb);
    bindRB(GL_RENDERBUFFER, rb);
    storage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    base::Error err;
    Image img;
    if (status(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      err = base::New("gui: off-screen framebuffer incomplete");
    } else {
      // A few frames let ImGui settle its windows' sizes and tab bars.
      for (int i = 0; i < 3; ++i) frame(*s, true);
      img.W = w;
      img.H = h;
      img.RGB.resize(static_cast<size_t>(w) * h * 3);
      std::vector<std::uint8_t> raw(img.RGB.size());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // RGB, not RGBA: ImGui's blending leaves the alpha below opaque.
      glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, raw.data());
      for (int y = 0; y < h; ++y) {
        std::copy_n(&raw[static_cast<size_t>(h - 1 - y) * w * 3], w * 3, &img.RGB[static_cast<size_t>(y) * w * 3]);
      }
    }
    bind(GL_FRAMEBUFFER, 0);
    delRB(1, &rb);
    delFB(1, &fb);
    if (err) return err;
    return img;
  }

  // ---- the tray icon and its menu popup ----

  void processTray(App& app) {
    Desktop* d = app.GetDesktop();
    if (!d) return;
    if (trayDirty_) {
      trayDirty_ = false;
      if (!tray_.Started()) tray_.Start();
      if (tray_.Started() && d->TrayIcon() != iconShown_) {
        iconShown_ = d->TrayIcon();
        tray_.SetImage(iconShown_.empty() ? app.Info().IconPNG : iconShown_);
      }
      if (popup_) {
        // A menu set while the popup is open replaces what it shows.
        openPopup(app, popupX_, popupY_);
      }
    }
    tray_.Process([&](int x, int y) { openPopup(app, x, y); });
  }

  void openPopup(App& app, int x, int y) {
    Desktop* d = app.GetDesktop();
    if (!d) return;
    closePopup();
    popupX_ = x;
    popupY_ = y;
    popup_ = NewMenuPopup(app, d->TrayMenu(), [this, &app](const std::string& label) {
      closePopup();
      // Run after this frame, with the menu as it is then.
      app.ui([&app, label] {
        if (auto* desk = app.GetDesktop()) desk->Activate(label);
      });
    });
    popup_->Show();
    sync(app);
    if (Surface* sf = find(popup_.get())) {
      int px = x, py = y;
      if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) {
          px = std::clamp(x - static_cast<int>(popup_->GetSize(metrics()).W), 0, std::max(0, mode->width - 10));
          py = std::clamp(y, 0, std::max(0, mode->height - static_cast<int>(popup_->GetSize(metrics()).H)));
        }
      }
      glfwSetWindowPos(sf->glfw, px, py);
      glfwFocusWindow(sf->glfw);
    }
    frames_ = 3;
  }

  void closePopup() {
    if (!popup_) return;
    WindowPtr p = std::move(popup_);
    popup_ = nullptr;
    p->Close();
  }

  void focusChanged(GLFWwindow* g, bool focused) {
    auto* sf = static_cast<Surface*>(glfwGetWindowUserPointer(g));
    if (!sf || !sf->popup) return;
    if (focused)
      sf->everFocused = true;
    else if (sf->everFocused)
      closePopup();
  }

  TrayState inspect() const {
    TrayState st;
    st.Started = tray_.Started();
    st.Docked = tray_.Docked();
    st.IconWindow = tray_.Window();
    st.MenuPopup = popup_;
    return st;
  }

  int presented(const WindowPtr& w) {
    Surface* s = w ? find(w.get()) : nullptr;
    return s && s->glfw ? s->presented : -1;
  }

  unsigned long native(const WindowPtr& w) {
    Surface* s = w ? find(w.get()) : nullptr;
    return s && s->glfw ? static_cast<unsigned long>(glfwGetX11Window(s->glfw)) : 0;
  }

 private:
  static constexpr std::chrono::milliseconds kBlink{500};
  struct Place {
    std::weak_ptr<Window> win;
    int x = 0, y = 0;
  };
  bool live_ = false;
  int wake_[2] = {-1, -1};
  App* app_ = nullptr;
  std::vector<std::unique_ptr<Surface>> surfaces_;
  std::map<const Window*, Place> places_;  // where hidden windows were
  int frames_ = 3;
  TrayIconX11 tray_;
  bool trayDirty_ = false;
  std::vector<std::uint8_t> iconShown_{0};  // never equal to a real PNG at first
  WindowPtr popup_;
  int popupX_ = 0, popupY_ = 0;
};

GlfwBackend* backendOf(App& app) { return dynamic_cast<GlfwBackend*>(app.backend()); }

}  // namespace

WindowPtr NewMenuPopup(App& app, const Menu& menu, std::function<void(const std::string& label)> choose) {
  auto title = NewLabel(menu.Title);
  title->SetBold(true);
  std::vector<WidgetPtr> items{title, NewSeparator()};
  auto pick = std::make_shared<std::function<void(const std::string&)>>(std::move(choose));
  for (auto& it : menu.Items) {
    if (it.IsSeparator) {
      items.push_back(NewSeparator());
      continue;
    }
    auto b = NewButton(it.Label, [pick, label = it.Label] {
      if (*pick) (*pick)(label);
    });
    b->SetImportance(Importance::Low);
    if (it.Disabled) b->Disable();
    items.push_back(b);
  }
  // The popup is a window of the renderer's own, not one of the App's.
  auto popup = app.NewPopupWindow(menu.Title);
  popup->SetContent(NewPadded(NewVBox(std::move(items))));
  Size s = popup->GetSize(metrics());
  popup->Resize(std::max(s.W, 180.0f), s.H);
  return popup;
}

std::shared_ptr<App> NewApp(AppInfo info, AppOptions opts) {
  return NewAppWithBackend(std::move(info), std::move(opts), std::make_unique<GlfwBackend>());
}

bool TrayHostPresent() { return TrayIconX11::HostPresent(); }

base::Result<Image> Capture(App& app, const WindowPtr& win) {
  GlfwBackend* b = backendOf(app);
  if (!b) return base::New("gui: the application has no renderer");
  return b->capture(app, win);
}

base::Error WritePNG(const Image& img, const std::string& path) {
  if (img.W <= 0 || img.H <= 0 || img.RGB.size() != static_cast<size_t>(img.W) * img.H * 3) {
    return base::New("gui: empty image");
  }
  // Written beside the target and renamed, so no half-written PNG is left.
  std::string tmp = path + ".tmp";
  if (!stbi_write_png(tmp.c_str(), img.W, img.H, 3, img.RGB.data(), img.W * 3)) {
    std::remove(tmp.c_str());
    return base::Errorf("gui: write {}: failed", tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return base::Errorf("gui: rename {}: {}", path, base::ErrnoText(e));
  }
  return {};
}

base::Error Screenshot(App& app, const WindowPtr& win, const std::string& pngPath) {
  auto img = Capture(app, win);
  if (!img) return img.error();
  return WritePNG(*img, pngPath);
}

TrayState InspectTray(App& app) {
  GlfwBackend* b = backendOf(app);
  return b ? b->inspect() : TrayState{};
}

unsigned long NativeWindow(App& app, const WindowPtr& win) {
  GlfwBackend* b = backendOf(app);
  return b ? b->native(win) : 0;
}

int PresentedFrames(App& app, const WindowPtr& win) {
  GlfwBackend* b = backendOf(app);
  return b ? b->presented(win) : -1;
}

const Metrics& TextMetrics() { return metrics(); }

const char* IconGlyph(Icon icon) {
  switch (icon) {
    case Icon::None:
      return "";
    case Icon::Help:
      return "?";
    case Icon::List:
      return "\u2630";  // ☰
    case Icon::Document:
      return "\u25A4";  // ▤
    case Icon::DocumentCreate:
      return "\u270E";  // ✎
    case Icon::Settings:
      return "\u2699";  // ⚙
    case Icon::Info:
      return "\u2139";  // ℹ
    case Icon::Refresh:
      return "\u21BB";  // ↻
    case Icon::Search:
      return "\u26B2";  // ⚲
    case Icon::Add:
      return "\u271A";  // ✚
    case Icon::Forward:
      return "\u2192";  // →
    case Icon::Download:
      return "\u21E9";  // ⇩
    case Icon::Computer:
      return "\u2328";  // ⌨
    case Icon::Question:
      return "?";
    case Icon::Delete:
      return "\u2716";  // ✖
    case Icon::VisibilityOff:
      return "\u2298";  // ⊘
    case Icon::FolderOpen:
      return "\u2302";  // ⌂
    case Icon::Confirm:
      return "\u2714";  // ✔
    case Icon::Cancel:
      return "\u2715";  // ✕
    case Icon::Warning:
      return "\u26A0";  // ⚠
    case Icon::Error:
      return "\u2716";  // ✖
  }
  return "";
}
}  // namespace corvane::gui::render
