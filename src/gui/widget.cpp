#include "gui/widget.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane::gui {

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // …

// Bytes of the UTF-8 sequence that starts with c (1 for a stray byte).
size_t seqLen(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += seqLen(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

class FixedMetrics : public Metrics {
 public:
  float TextWidth(std::string_view text, bool bold) const override {
    return static_cast<float>(codePoints(text)) * (bold ? 8.0f : 7.0f);
  }
  float LineHeight() const override { return 17; }
};

float frameHeight(const Metrics& m) { return m.LineHeight() + 2 * kFramePadY; }

bool shown(const WidgetPtr& w) { return w && w->Visible(); }

}  // namespace

std::vector<std::string> Metrics::WrapWords(std::string_view text, bool bold, float width) const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    size_t i = 0;
    bool any = false;
    while (i < para.size()) {
      size_t j = para.find(' ', i);
      std::string_view word = para.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      i = j == std::string_view::npos ? para.size() : j + 1;
      if (word.empty() && any) {
        continue;
      }
      std::string candidate = any ? line + " " + std::string(word) : std::string(word);
      if (any && TextWidth(candidate, bold) > width) {
        lines.push_back(line);
        candidate = std::string(word);
      }
      // A word wider than the line is broken between characters, each
      // piece as long as fits (at least one character).
      while (TextWidth(candidate, bold) > width) {
        size_t cut = seqLen(static_cast<unsigned char>(candidate[0]));
        while (cut < candidate.size()) {
          size_t next = std::min(candidate.size(), cut + seqLen(static_cast<unsigned char>(candidate[cut])));
          if (TextWidth(std::string_view(candidate).substr(0, next), bold) > width) break;
          cut = next;
        }
        if (cut >= candidate.size()) break;
        lines.push_back(candidate.substr(0, cut));
        candidate.erase(0, cut);
      }
      line = std::move(candidate);
      any = true;
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string Metrics::Ellipsize(std::string_view text, bool bold, float width) const {
  if (TextWidth(text, bold) <= width) return std::string(text);
  // cuts[k]: the byte offset after k whole characters.
  std::vector<size_t> cuts{0};
  for (size_t i = 0; i < text.size();) {
    i = std::min(text.size(), i + seqLen(static_cast<unsigned char>(text[i])));
    cuts.push_back(i);
  }
  size_t lo = 0, hi = cuts.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (TextWidth(std::string(text.substr(0, cuts[mid])) + kEllipsis, bold) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return std::string(text.substr(0, cuts[lo])) + kEllipsis;
}

const Metrics& HeadlessMetrics() {
  static const FixedMetrics m;
  return m;
}

// ---- widgets ----

std::vector<std::string> Label::Lines(const Metrics& m) const {
  float avail = std::max(0.0f, rect_.W - 2 * kTextInset);
  if (wrap_) return m.WrapWords(text_, bold_, avail);
  if (ellipsis_) return {m.Ellipsize(text_, bold_, avail)};
  return m.WrapWords(text_, bold_, kUnbounded);  // explicit line breaks only
}

Size Label::Measure(const Metrics& m, float width) {
  float lh = m.LineHeight();
  if (wrap_ && std::isfinite(width)) {
    auto lines = m.WrapWords(text_, bold_, std::max(1.0f, width - 2 * kTextInset));
    float w = 0;
    for (auto& l : lines) w = std::max(w, m.TextWidth(l, bold_));
    return {std::min(w + 2 * kTextInset, width), lh * static_cast<float>(lines.size())};
  }
  auto lines = m.WrapWords(text_, bold_, kUnbounded);
  float w = 0;
  for (auto& l : lines) w = std::max(w, m.TextWidth(l, bold_));
  if (ellipsis_) w = std::min(w, m.TextWidth("Wwww", bold_));  // may shrink to a few letters
  for (auto& t : widthOf_) w = std::max(w, m.TextWidth(t, bold_));
  return {w + 2 * kTextInset, lh * static_cast<float>(lines.size())};
}

void Button::Tap() {
  if (Enabled() && onTapped_) {
    auto fn = onTapped_;  // the handler may replace itself
    fn();
  }
}

Size Button::Measure(const Metrics& m, float width) {
  float w = m.TextWidth(text_, false);
  // The icon's glyph and a blank before or after the text.
  if (icon_ != Icon::None) w += m.LineHeight() + (text_.empty() ? 0 : 2 * kPadding);
  return {w + 2 * kFramePadX, frameHeight(m)};
}

void Entry::SetText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  if (onChanged_) {
    auto fn = onChanged_;
    fn(text_);
  }
}

Size Entry::Measure(const Metrics& m, float width) {
  float w = std::max(m.TextWidth(placeholder_, false), 80.0f) + 2 * kFramePadX;
  return {w, m.LineHeight() * static_cast<float>(Rows()) + 2 * kFramePadY};
}

std::shared_ptr<Entry> NewMultiLineEntry(int rows, bool wrap) {
  auto e = std::make_shared<Entry>();
  e->SetMultiLine(rows);
  e->SetWrap(wrap);
  return e;
}

void Select::SetOptions(std::vector<std::string> options) {
  options_ = std::move(options);
  if (SelectedIndex() < 0) selected_.clear();
}

int Select::SelectedIndex() const {
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i] == selected_ && !selected_.empty()) return static_cast<int>(i);
  }
  return -1;
}

void Select::SetSelected(std::string option) {
  if (std::find(options_.begin(), options_.end(), option) == options_.end()) return;
  if (option == selected_) return;
  selected_ = std::move(option);
  if (onChanged_) {
    auto fn = onChanged_;
    fn(selected_);
  }
}

Size Select::Measure(const Metrics& m, float width) {
  float w = m.TextWidth(placeholder_, false);
  for (auto& o : options_) w = std::max(w, m.TextWidth(o, false));
  return {w + 2 * kFramePadX + m.LineHeight(), frameHeight(m)};
}

Size Separator::Measure(const Metrics&, float) { return {1, 1}; }

void Separator::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  vertical_ = r.H > r.W;
}

std::string ProgressBar::Text() const { return fmt::format("{}%", static_cast<int>(std::lround(Shown() * 100))); }

Size ProgressBar::Measure(const Metrics& m, float) { return {100, frameHeight(m)}; }

void Tabs::Select(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size()) || index == selected_) return;
  selected_ = index;
  if (onSelected_) {
    auto fn = onSelected_;
    fn(index);
  }
}

std::vector<WidgetPtr> Tabs::Children() const {
  std::vector<WidgetPtr> out;
  for (auto& it : items_) {
    if (it.Content) out.push_back(it.Content);
  }
  return out;
}

std::vector<WidgetPtr> Tabs::ShownChildren() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(items_.size()) || !items_[selected_].Content) return {};
  return {items_[selected_].Content};
}

float Tabs::BarHeight(const Metrics& m) const { return frameHeight(m) + kPadding; }

Size Tabs::Measure(const Metrics& m, float width) {
  Size s{0, 0};
  float bar = 0;
  for (auto& it : items_) {
    bar += m.TextWidth(it.Text, false) + 2 * kFramePadX + (it.TabIcon != Icon::None ? m.LineHeight() + kPadding : 0);
    if (shown(it.Content)) {
      Size c = it.Content->Measure(m, width);
      s.W = std::max(s.W, c.W);
      s.H = std::max(s.H, c.H);
    }
  }
  return {std::max(s.W, bar), s.H + BarHeight(m)};
}

void Tabs::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  float bar = BarHeight(m);
  Rect c{r.X, r.Y + bar, r.W, std::max(0.0f, r.H - bar)};
  // Only the shown tab is placed; the others are placed when selected.
  for (auto& w : ShownChildren()) {
    if (w->Visible()) w->Arrange(m, c);
  }
}

void List::Select(int row) {
  if (row < 0 || row >= Length()) return;
  if (selected_ == row) return;
  selected_ = row;
  if (onSelected_) {
    auto fn = onSelected_;
    fn(row);
  }
}

void List::Unselect(int row) {
  if (selected_ != row || row < 0) return;
  selected_ = -1;
  if (onUnselected_) {
    auto fn = onUnselected_;
    fn(row);
  }
}

void List::UnselectAll() { Unselect(selected_); }

void List::ScrollToRow(int row) {
  if (rowH_ > 0) SetScrollOffset(static_cast<float>(row) * rowH_);
}

void List::SetScrollOffset(float y) {
  float maxY = std::max(0.0f, static_cast<float>(Length()) * rowH_ - rect_.H);
  scrollY_ = std::clamp(y, 0.0f, maxY);
}

WidgetPtr List::takeTemplate() {
  if (!spare_.empty()) {
    WidgetPtr t = spare_.back();
    spare_.pop_back();
    return t;
  }
  if (!create_) return nullptr;
  ++created_;
  return create_();
}

WidgetPtr List::FillRow(int row) {
  if (row < 0 || row >= Length() || !create_) return nullptr;
  ++created_;
  WidgetPtr t = create_();
  if (t && update_) {
    ++updates_;
    update_(row, t);
  }
  return t;
}

std::vector<WidgetPtr> List::Children() const {
  std::vector<WidgetPtr> out;
  for (auto& [row, t] : shown_) out.push_back(t);
  return out;
}

Size List::Measure(const Metrics& m, float width) {
  if (rowH_ <= 0) {
    WidgetPtr t = takeTemplate();
    if (t) {
      rowH_ = t->Measure(m, width).H + kPadding;
      spare_.push_back(t);
    } else {
      rowH_ = m.LineHeight() + kPadding;
    }
  }
  float w = 0;
  if (!spare_.empty())
    w = spare_.back()->Measure(m, width).W;
  else if (!shown_.empty())
    w = shown_.front().second->Measure(m, width).W;
  return {w, rowH_};
}

void List::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  if (rowH_ <= 0) Measure(m, r.W);
  int n = Length();
  // Rows that overflow bring a scrollbar, which the rows leave free.
  rowW_ = static_cast<float>(n) * rowH_ > r.H ? std::max(0.0f, r.W - kScrollbarSize) : r.W;
  SetScrollOffset(scrollY_);
  int first = rowH_ > 0 ? static_cast<int>(scrollY_ / rowH_) : 0;
  int last = rowH_ > 0 ? static_cast<int>((scrollY_ + r.H) / rowH_) : -1;
  last = std::min(last, n - 1);
  std::vector<std::pair<int, WidgetPtr>> next;
  std::vector<std::pair<int, WidgetPtr>> old = std::move(shown_);
  // Rows still in view keep their template; it is filled again only when
  // the list was refreshed.
  for (int row = first; row <= last; ++row) {
    auto it = std::find_if(old.begin(), old.end(), [&](auto& p) { return p.first == row && p.second; });
    WidgetPtr t;
    if (it != old.end()) {
      t = it->second;
      it->second = nullptr;
    }
    next.emplace_back(row, t);
  }
  for (auto& [row, t] : old) {
    if (t) spare_.push_back(t);
  }
  for (auto& [row, t] : next) {
    bool fill = stale_ || !t;
    if (!t) t = takeTemplate();
    if (!t) continue;
    if (fill && update_) {
      ++updates_;
      update_(row, t);
    }
    // Rows are placed in the list's own scrolled space.
    t->Arrange(m, Rect{0, static_cast<float>(row) * rowH_, rowW_, rowH_ - kPadding});
  }
  stale_ = false;
  shown_ = std::move(next);
}

// ---- layouts ----

std::vector<WidgetPtr> Box::Children() const {
  std::vector<WidgetPtr> out;
  for (auto& w : items_) {
    if (w) out.push_back(w);
  }
  return out;
}

Size Box::Measure(const Metrics& m, float width) {
  Size s;
  int n = 0;
  for (auto& w : items_) {
    if (!shown(w)) continue;
    Size c = w->Measure(m, orientation_ == Orientation::Vertical ? width : kUnbounded);
    if (orientation_ == Orientation::Vertical) {
      s.W = std::max(s.W, c.W);
      s.H += c.H;
    } else {
      s.W += c.W;
      s.H = std::max(s.H, c.H);
    }
    ++n;
  }
  if (n > 1) (orientation_ == Orientation::Vertical ? s.H : s.W) += kPadding * static_cast<float>(n - 1);
  return s;
}

void Box::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  float pos = orientation_ == Orientation::Vertical ? r.Y : r.X;
  for (auto& w : items_) {
    if (!shown(w)) continue;
    if (orientation_ == Orientation::Vertical) {
      float h = w->Measure(m, r.W).H;
      w->Arrange(m, Rect{r.X, pos, r.W, h});
      pos += h + kPadding;
    } else {
      float cw = w->Measure(m, kUnbounded).W;
      w->Arrange(m, Rect{pos, r.Y, cw, r.H});
      pos += cw + kPadding;
    }
  }
}

std::vector<WidgetPtr> Border::Children() const {
  std::vector<WidgetPtr> out;
  for (auto& w : {top_, bottom_, left_, right_, centre_}) {
    if (w) out.push_back(w);
  }
  return out;
}

Size Border::Measure(const Metrics& m, float width) {
  Size t = shown(top_) ? top_->Measure(m, width) : Size{};
  Size b = shown(bottom_) ? bottom_->Measure(m, width) : Size{};
  Size l = shown(left_) ? left_->Measure(m, kUnbounded) : Size{};
  Size rr = shown(right_) ? right_->Measure(m, kUnbounded) : Size{};
  float sides = l.W + rr.W + (shown(left_) ? kPadding : 0) + (shown(right_) ? kPadding : 0);
  Size c = shown(centre_) ? centre_->Measure(m, std::isfinite(width) ? std::max(0.0f, width - sides) : width) : Size{};
  float midH = std::max({l.H, rr.H, c.H});
  float h = t.H + b.H + midH + (shown(top_) ? kPadding : 0) + (shown(bottom_) ? kPadding : 0);
  float w = std::max({t.W, b.W, sides + c.W});
  return {w, h};
}

void Border::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  float top = r.Y, bottom = r.Y + r.H, left = r.X, right = r.X + r.W;
  if (shown(top_)) {
    float h = top_->Measure(m, r.W).H;
    top_->Arrange(m, Rect{r.X, top, r.W, h});
    top += h + kPadding;
  }
  if (shown(bottom_)) {
    float h = bottom_->Measure(m, r.W).H;
    bottom_->Arrange(m, Rect{r.X, bottom - h, r.W, h});
    bottom -= h + kPadding;
  }
  float midH = std::max(0.0f, bottom - top);
  if (shown(left_)) {
    float w = left_->Measure(m, kUnbounded).W;
    left_->Arrange(m, Rect{left, top, w, midH});
    left += w + kPadding;
  }
  if (shown(right_)) {
    float w = right_->Measure(m, kUnbounded).W;
    right_->Arrange(m, Rect{right - w, top, w, midH});
    right -= w + kPadding;
  }
  if (shown(centre_)) centre_->Arrange(m, Rect{left, top, std::max(0.0f, right - left), midH});
}

std::vector<WidgetPtr> Padded::Children() const {
  return content_ ? std::vector<WidgetPtr>{content_} : std::vector<WidgetPtr>{};
}

Size Padded::Measure(const Metrics& m, float width) {
  Size c = shown(content_) ? content_->Measure(m, width - 2 * kPadding) : Size{};
  return {c.W + 2 * kPadding, c.H + 2 * kPadding};
}

void Padded::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  if (shown(content_)) {
    content_->Arrange(m, Rect{r.X + kPadding, r.Y + kPadding, std::max(0.0f, r.W - 2 * kPadding),
                              std::max(0.0f, r.H - 2 * kPadding)});
  }
}

Size Stack::Measure(const Metrics& m, float width) {
  Size s;
  for (auto& w : items_) {
    if (!shown(w)) continue;
    Size c = w->Measure(m, width);
    s.W = std::max(s.W, c.W);
    s.H = std::max(s.H, c.H);
  }
  return s;
}

void Stack::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  for (auto& w : items_) {
    if (shown(w)) w->Arrange(m, r);
  }
}

std::vector<WidgetPtr> Scroll::Children() const {
  return content_ ? std::vector<WidgetPtr>{content_} : std::vector<WidgetPtr>{};
}

Size Scroll::Measure(const Metrics& m, float width) {
  if (dir_ == ScrollDirection::Both || !shown(content_)) return {kScrollMin, kScrollMin};
  return {content_->Measure(m, width).W, kScrollMin};
}

void Scroll::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  viewW_ = r.W;
  if (!shown(content_)) return;
  Size c = content_->Measure(m, viewW_);
  if (c.H > r.H) {
    viewW_ = std::max(0.0f, r.W - kScrollbarSize);
    c = content_->Measure(m, viewW_);
  }
  float w = viewW_;
  if (dir_ == ScrollDirection::Both && c.W > w) {
    w = c.W;
    c = content_->Measure(m, w);
  }
  float h = std::max(r.H, c.H);
  contentSize_ = {w, h};
  content_->Arrange(m, Rect{0, 0, w, h});
}

float Card::HeaderHeight(const Metrics& m) const {
  float h = m.LineHeight() * 1.25f;  // the title line
  if (!subtitle_.empty()) h += m.LineHeight();
  return h + kPadding;
}

std::vector<WidgetPtr> Card::Children() const {
  return content_ ? std::vector<WidgetPtr>{content_} : std::vector<WidgetPtr>{};
}

Size Card::Measure(const Metrics& m, float width) {
  float inner = width - 4 * kPadding;
  Size c = shown(content_) ? content_->Measure(m, inner) : Size{};
  float w = std::max({m.TextWidth(title_, true) * 1.25f, m.TextWidth(subtitle_, false), c.W});
  return {w + 4 * kPadding, HeaderHeight(m) + c.H + 4 * kPadding};
}

void Card::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  if (!shown(content_)) return;
  float top = r.Y + 2 * kPadding + HeaderHeight(m);
  content_->Arrange(m, Rect{r.X + 2 * kPadding, top, std::max(0.0f, r.W - 4 * kPadding),
                            std::max(0.0f, r.Y + r.H - 2 * kPadding - top)});
}

float Form::LabelWidth(const Metrics& m) const {
  float w = 0;
  for (auto& it : items_) w = std::max(w, m.TextWidth(it.Text, true) + 2 * kTextInset);
  return w;
}

std::vector<WidgetPtr> Form::Children() const {
  std::vector<WidgetPtr> out;
  for (auto& it : items_) {
    if (it.Widget) out.push_back(it.Widget);
  }
  return out;
}

Size Form::Measure(const Metrics& m, float width) {
  float lw = LabelWidth(m);
  float fw = 0, h = 0;
  int n = 0;
  for (auto& it : items_) {
    if (!shown(it.Widget)) continue;
    Size c = it.Widget->Measure(m, width - lw - kPadding);
    fw = std::max(fw, c.W);
    h += std::max(c.H, frameHeight(m));
    ++n;
  }
  if (n > 1) h += kPadding * static_cast<float>(n - 1);
  return {lw + kPadding + fw, h};
}

void Form::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  float lw = LabelWidth(m);
  float y = r.Y;
  float fw = std::max(0.0f, r.W - lw - kPadding);
  for (auto& it : items_) {
    if (!shown(it.Widget)) continue;
    float h = std::max(it.Widget->Measure(m, fw).H, frameHeight(m));
    it.Widget->Arrange(m, Rect{r.X + lw + kPadding, y, fw, h});
    y += h + kPadding;
  }
}

std::vector<WidgetPtr> Container::Children() const {
  return content_ ? std::vector<WidgetPtr>{content_} : std::vector<WidgetPtr>{};
}

Size Container::Measure(const Metrics& m, float width) {
  return shown(content_) ? content_->Measure(m, width) : Size{};
}

void Container::Arrange(const Metrics& m, Rect r) {
  Widget::Arrange(m, r);
  if (shown(content_)) content_->Arrange(m, r);
}

// ---- constructors ----

std::shared_ptr<Label> NewLabel(std::string text) { return std::make_shared<Label>(std::move(text)); }
std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped) {
  return std::make_shared<Button>(std::move(text), std::move(onTapped));
}
std::shared_ptr<Button> NewButtonWithIcon(std::string text, Icon icon, std::function<void()> onTapped) {
  auto b = NewButton(std::move(text), std::move(onTapped));
  b->SetIcon(icon);
  return b;
}
std::shared_ptr<Entry> NewEntry() { return std::make_shared<Entry>(); }
std::shared_ptr<Select> NewSelect(std::vector<std::string> options, std::function<void(const std::string&)> onChanged) {
  return std::make_shared<Select>(std::move(options), std::move(onChanged));
}
std::shared_ptr<Separator> NewSeparator() { return std::make_shared<Separator>(); }
std::shared_ptr<ProgressBar> NewProgressBar() { return std::make_shared<ProgressBar>(); }
std::shared_ptr<Tabs> NewTabs(std::vector<TabItem> items) { return std::make_shared<Tabs>(std::move(items)); }
std::shared_ptr<List> NewList(List::LengthFn length, List::CreateFn create, List::UpdateFn update) {
  return std::make_shared<List>(std::move(length), std::move(create), std::move(update));
}
std::shared_ptr<Box> NewVBox(std::vector<WidgetPtr> items) {
  return std::make_shared<Box>(Orientation::Vertical, std::move(items));
}
std::shared_ptr<Box> NewHBox(std::vector<WidgetPtr> items) {
  return std::make_shared<Box>(Orientation::Horizontal, std::move(items));
}
std::shared_ptr<Border> NewBorder(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right, WidgetPtr centre) {
  return std::make_shared<Border>(std::move(top), std::move(bottom), std::move(left), std::move(right),
                                  std::move(centre));
}
std::shared_ptr<Padded> NewPadded(WidgetPtr content) { return std::make_shared<Padded>(std::move(content)); }
std::shared_ptr<Stack> NewStack(std::vector<WidgetPtr> items) { return std::make_shared<Stack>(std::move(items)); }
std::shared_ptr<Scroll> NewVScroll(WidgetPtr content) {
  return std::make_shared<Scroll>(std::move(content), ScrollDirection::Vertical);
}
std::shared_ptr<Scroll> NewScroll(WidgetPtr content) {
  return std::make_shared<Scroll>(std::move(content), ScrollDirection::Both);
}
std::shared_ptr<Card> NewCard(std::string title, std::string subtitle, WidgetPtr content) {
  return std::make_shared<Card>(std::move(title), std::move(subtitle), std::move(content));
}
std::shared_ptr<Form> NewForm(std::vector<FormItem> items) { return std::make_shared<Form>(std::move(items)); }
std::shared_ptr<Container> NewContainer(WidgetPtr content) { return std::make_shared<Container>(std::move(content)); }

void Walk(const WidgetPtr& root, const std::function<void(const WidgetPtr&, bool shown)>& fn) {
  struct Rec {
    const std::function<void(const WidgetPtr&, bool)>& fn;
    void operator()(const WidgetPtr& w, bool parentShown) const {
      if (!w) return;
      bool me = parentShown && w->Visible();
      fn(w, me);
      auto shownKids = w->ShownChildren();
      for (auto& c : w->Children()) {
        bool inView = std::find(shownKids.begin(), shownKids.end(), c) != shownKids.end();
        (*this)(c, me && inView);
      }
    }
  };
  Rec{fn}(root, true);
}

}  // namespace corvane::gui
