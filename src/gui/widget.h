#pragma once

// The retained widget tree: widgets and layouts. Every object here belongs
// to the UI thread (App::ui / App::uiWait); none of it is locked.
//
// Sizes are logical pixels. A widget reports its minimum size for a given
// width (wrapping labels grow taller as they get narrower) and is then
// given its place by its parent; the renderer draws each widget at that
// place, and the headless driver lays out the same way with fixed text
// metrics, so a list asks for the same rows with and without a screen.

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gui {

class Widget;
using WidgetPtr = std::shared_ptr<Widget>;

struct Size {
  float W = 0;
  float H = 0;
};

struct Rect {
  float X = 0;
  float Y = 0;
  float W = 0;
  float H = 0;
};

// Width given to a widget that may take as much as it likes (inside a
// horizontal box).
inline constexpr float kUnbounded = std::numeric_limits<float>::infinity();

// Fixed spacing of the toolkit's look.
inline constexpr float kPadding = 4;     // around padded content, between box items
inline constexpr float kTextInset = 4;   // left and right of a label's text
inline constexpr float kFramePadX = 10;  // inside buttons, entries, selects
inline constexpr float kFramePadY = 4;
inline constexpr float kScrollMin = 32;      // a scroll area's minimum side
inline constexpr float kScrollbarSize = 14;  // a scrollbar's width, taken from its area's side

// How the renderer or the headless driver measures text.
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual float TextWidth(std::string_view text, bool bold) const = 0;
  virtual float LineHeight() const = 0;
  // Lines of `text` broken at blanks (and at '\n') so that each fits
  // `width`; a word wider than the width (a path, an address) is broken
  // between its characters.
  std::vector<std::string> WrapWords(std::string_view text, bool bold, float width) const;
  // `text` cut so that it fits `width`, ending in "…" when it was cut.
  std::string Ellipsize(std::string_view text, bool bold, float width) const;
};

// Text metrics without a font: 7 px a character (8 bold), 17 px a line.
const Metrics& HeadlessMetrics();

enum class Kind {
  Label,
  Button,
  Entry,
  Select,
  Separator,
  Tabs,
  List,
  ProgressBar,
  Box,  // vertical or horizontal box
  Border,
  Padded,
  Stack,
  Scroll,
  Card,
  Form,
  Container,  // one replaceable content
};

// The colour role of a label's text or a button's face.
enum class Importance {
  Medium,  // normal
  High,    // the accent colour; the prominent button
  Low,     // a button without a face
  Success,
  Danger,
};

// Icons by name. The renderer draws each as a glyph of the font.
enum class Icon {
  None,
  Help,
  List,
  Document,
  DocumentCreate,
  Settings,
  Info,
  Refresh,
  Search,
  Add,
  Forward,
  Download,
  Computer,
  Question,
  Delete,
  VisibilityOff,
  FolderOpen,
  Confirm,
  Cancel,
  Warning,
  Error,
};

// Base of every widget and layout.
class Widget : public std::enable_shared_from_this<Widget> {
 public:
  explicit Widget(Kind kind) : kind_(kind) {}
  virtual ~Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  Kind kind() const { return kind_; }

  // Hidden widgets take no room and are not drawn.
  bool Visible() const { return visible_; }
  void Show() { visible_ = true; }
  void Hide() { visible_ = false; }

  // Buttons, entries and selects can be disabled; others ignore it.
  bool Enabled() const { return enabled_; }
  void Enable() { enabled_ = true; }
  void Disable() { enabled_ = false; }

  // Asks for a redraw; a list also asks for its rows again.
  virtual void Refresh() {}

  // Every child; ShownChildren only those drawn when this one is (the
  // selected tab's content, the rows a list shows).
  virtual std::vector<WidgetPtr> Children() const { return {}; }
  virtual std::vector<WidgetPtr> ShownChildren() const { return Children(); }

  // The widget's text (label, button, entry, chosen option, card title).
  virtual std::string Text() const { return {}; }
  // What names it when it holds no text (an entry's or select's placeholder).
  virtual std::string Placeholder() const { return {}; }

  // Layout: the smallest size at the offered width, then the place given.
  virtual Size Measure(const Metrics& m, float width) = 0;
  virtual void Arrange(const Metrics& m, Rect r) { rect_ = r; }
  // Where it was last placed, relative to the nearest scroll area or window.
  Rect Bounds() const { return rect_; }

 private:
  Kind kind_;
  bool visible_ = true;
  bool enabled_ = true;

 protected:
  Rect rect_;
};

// ---- widgets ----

enum class Align { Leading, Center };

class Label : public Widget {
 public:
  explicit Label(std::string text) : Widget(Kind::Label), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }

  bool Bold() const { return bold_; }
  void SetBold(bool on) { bold_ = on; }
  Align Alignment() const { return align_; }
  void SetAlignment(Align a) { align_ = a; }
  // Cut with "…" when too long for its place (one line).
  bool Ellipsis() const { return ellipsis_; }
  void SetEllipsis(bool on) { ellipsis_ = on; }
  // Wrapped at word boundaries.
  bool Wrap() const { return wrap_; }
  void SetWrap(bool on) { wrap_ = on; }
  Importance GetImportance() const { return importance_; }
  void SetImportance(Importance i) { importance_ = i; }
  // Measured at least as wide as the widest of these texts, so that labels
  // of a column take the same room whichever of them each shows.
  void SetWidthOf(std::vector<std::string> texts) { widthOf_ = std::move(texts); }

  // The lines as they are drawn in the place last given.
  std::vector<std::string> Lines(const Metrics& m) const;

  Size Measure(const Metrics& m, float width) override;

 private:
  std::string text_;
  bool bold_ = false;
  Align align_ = Align::Leading;
  bool ellipsis_ = false;
  bool wrap_ = false;
  Importance importance_ = Importance::Medium;
  std::vector<std::string> widthOf_;
};

enum class IconPlacement { Leading, Trailing };

class Button : public Widget {
 public:
  Button(std::string text, std::function<void()> onTapped)
      : Widget(Kind::Button), text_(std::move(text)), onTapped_(std::move(onTapped)) {}
  std::string Text() const override { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  Icon GetIcon() const { return icon_; }
  void SetIcon(Icon icon) { icon_ = icon; }
  IconPlacement GetIconPlacement() const { return placement_; }
  void SetIconPlacement(IconPlacement p) { placement_ = p; }
  Importance GetImportance() const { return importance_; }
  void SetImportance(Importance i) { importance_ = i; }
  // Set, replace or clear (nullptr) the tap handler.
  void SetOnTapped(std::function<void()> fn) { onTapped_ = std::move(fn); }
  bool HasOnTapped() const { return static_cast<bool>(onTapped_); }
  // What a click does: the handler, when enabled and set.
  void Tap();

  Size Measure(const Metrics& m, float width) override;

 private:
  std::string text_;
  std::function<void()> onTapped_;
  Icon icon_ = Icon::None;
  IconPlacement placement_ = IconPlacement::Leading;
  Importance importance_ = Importance::Medium;
};

// A one-line entry, or a multi-line one (SetMultiLine).
class Entry : public Widget {
 public:
  Entry() : Widget(Kind::Entry) {}
  std::string Text() const override { return text_; }
  // Sets the text and tells OnChanged, as typing does.
  void SetText(std::string text);
  std::string Placeholder() const override { return placeholder_; }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  bool MultiLine() const { return multiLine_; }
  // Multi-line with this many visible rows.
  void SetMultiLine(int rows) {
    multiLine_ = true;
    rows_ = rows < 1 ? 1 : rows;
  }
  int Rows() const { return multiLine_ ? rows_ : 1; }
  bool Wrap() const { return wrap_; }
  void SetWrap(bool on) { wrap_ = on; }
  void SetOnChanged(std::function<void(const std::string&)> fn) { onChanged_ = std::move(fn); }

  Size Measure(const Metrics& m, float width) override;

 private:
  std::string text_;
  std::string placeholder_;
  bool multiLine_ = false;
  int rows_ = 1;
  bool wrap_ = false;
  std::function<void(const std::string&)> onChanged_;
};

std::shared_ptr<Entry> NewMultiLineEntry(int rows, bool wrap);

class Select : public Widget {
 public:
  Select(std::vector<std::string> options, std::function<void(const std::string&)> onChanged)
      : Widget(Kind::Select), options_(std::move(options)), onChanged_(std::move(onChanged)) {}
  const std::vector<std::string>& Options() const { return options_; }
  void SetOptions(std::vector<std::string> options);
  // The chosen option, "" when none.
  std::string Selected() const { return selected_; }
  int SelectedIndex() const;
  // Chooses an option (an unknown one chooses nothing) and tells OnChanged
  // when the choice changed.
  void SetSelected(std::string option);
  void ClearSelected() { selected_.clear(); }
  std::string Text() const override { return selected_; }
  std::string Placeholder() const override { return placeholder_; }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }

  Size Measure(const Metrics& m, float width) override;

 private:
  std::vector<std::string> options_;
  std::function<void(const std::string&)> onChanged_;
  std::string selected_;
  std::string placeholder_ = "(Selecionar)";
};

// A line between items: horizontal in a vertical box, vertical in a
// horizontal one.
class Separator : public Widget {
 public:
  Separator() : Widget(Kind::Separator) {}
  bool Vertical() const { return vertical_; }
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  bool vertical_ = false;
};

class ProgressBar : public Widget {
 public:
  ProgressBar() : Widget(Kind::ProgressBar) {}
  // Any value is kept; drawing clamps it to 0..1.
  double Value() const { return value_; }
  void SetValue(double v) { value_ = v; }
  double Shown() const { return value_ < 0 ? 0 : value_ > 1 ? 1 : value_; }
  std::string Text() const override;  // "42%"
  Size Measure(const Metrics& m, float width) override;

 private:
  double value_ = 0;
};

struct TabItem {
  std::string Text;
  Icon TabIcon = Icon::None;
  WidgetPtr Content;
};

class Tabs : public Widget {
 public:
  explicit Tabs(std::vector<TabItem> items) : Widget(Kind::Tabs), items_(std::move(items)) {}
  const std::vector<TabItem>& Items() const { return items_; }
  int Selected() const { return selected_; }
  // Selects a tab (an invalid index is ignored) and tells OnSelected when
  // the selection changed.
  void Select(int index);
  void SetOnSelected(std::function<void(int)> fn) { onSelected_ = std::move(fn); }

  std::vector<WidgetPtr> Children() const override;
  std::vector<WidgetPtr> ShownChildren() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;
  float BarHeight(const Metrics& m) const;

 private:
  std::vector<TabItem> items_;
  int selected_ = 0;
  std::function<void(int)> onSelected_;
};

// A virtualised list: it keeps a few row templates and fills them by index
// for the rows in view.
class List : public Widget {
 public:
  using LengthFn = std::function<int()>;
  using CreateFn = std::function<WidgetPtr()>;
  using UpdateFn = std::function<void(int, const WidgetPtr&)>;
  List(LengthFn length, CreateFn create, UpdateFn update)
      : Widget(Kind::List), length_(std::move(length)), create_(std::move(create)), update_(std::move(update)) {}

  int Length() const { return length_ ? length_() : 0; }
  void SetOnSelected(std::function<void(int)> fn) { onSelected_ = std::move(fn); }
  void SetOnUnselected(std::function<void(int)> fn) { onUnselected_ = std::move(fn); }
  // -1 when none.
  int SelectedRow() const { return selected_; }
  void Select(int row);
  void Unselect(int row);
  void UnselectAll();
  // The rows in view are filled again at the next layout.
  void Refresh() override { stale_ = true; }
  void ScrollToRow(int row);
  float ScrollOffset() const { return scrollY_; }
  void SetScrollOffset(float y);  // the renderer's scrollbar
  float RowHeight() const { return rowH_; }
  // The rows' width: the list's, less the scrollbar when the rows overflow.
  float RowWidth() const { return rowW_; }

  // A new template filled with row `row` (the headless driver reads rows
  // through it); nullptr for a row out of range.
  WidgetPtr FillRow(int row);
  // The rows in view with their templates, in row order.
  const std::vector<std::pair<int, WidgetPtr>>& ShownRows() const { return shown_; }
  // Updates asked for so far (a count, for tests of virtualisation).
  int UpdateCount() const { return updates_; }
  int TemplatesCreated() const { return created_; }

  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  WidgetPtr takeTemplate();
  LengthFn length_;
  CreateFn create_;
  UpdateFn update_;
  std::function<void(int)> onSelected_;
  std::function<void(int)> onUnselected_;
  int selected_ = -1;
  bool stale_ = true;
  float scrollY_ = 0;
  float rowH_ = 0;
  float rowW_ = 0;
  std::vector<std::pair<int, WidgetPtr>> shown_;
  std::vector<WidgetPtr> spare_;
  int updates_ = 0;
  int created_ = 0;
};

// ---- layouts ----

enum class Orientation { Vertical, Horizontal };

// Items one after another; also the container whose items are replaced.
class Box : public Widget {
 public:
  Box(Orientation o, std::vector<WidgetPtr> items) : Widget(Kind::Box), orientation_(o), items_(std::move(items)) {}
  Orientation GetOrientation() const { return orientation_; }
  void Add(WidgetPtr w) { items_.push_back(std::move(w)); }
  void SetItems(std::vector<WidgetPtr> items) { items_ = std::move(items); }
  void RemoveAll() { items_.clear(); }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  Orientation orientation_;
  std::vector<WidgetPtr> items_;
};

// Top and bottom at their heights, left and right at their widths, the
// centre takes the rest. Any part may be nullptr.
class Border : public Widget {
 public:
  Border(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right, WidgetPtr centre)
      : Widget(Kind::Border),
        top_(std::move(top)),
        bottom_(std::move(bottom)),
        left_(std::move(left)),
        right_(std::move(right)),
        centre_(std::move(centre)) {}
  WidgetPtr Top() const { return top_; }
  WidgetPtr Bottom() const { return bottom_; }
  WidgetPtr Left() const { return left_; }
  WidgetPtr Right() const { return right_; }
  WidgetPtr Centre() const { return centre_; }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  WidgetPtr top_, bottom_, left_, right_, centre_;
};

// Content inset by kPadding on every side.
class Padded : public Widget {
 public:
  explicit Padded(WidgetPtr content) : Widget(Kind::Padded), content_(std::move(content)) {}
  WidgetPtr Content() const { return content_; }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  WidgetPtr content_;
};

// Items on top of each other, each taking the whole place.
class Stack : public Widget {
 public:
  explicit Stack(std::vector<WidgetPtr> items) : Widget(Kind::Stack), items_(std::move(items)) {}
  std::vector<WidgetPtr> Children() const override { return items_; }
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  std::vector<WidgetPtr> items_;
};

enum class ScrollDirection { Vertical, Both };

// Content larger than the place scrolls. The content's places are
// relative to the scroll area's own origin. The content is laid out at the
// area's width, less the vertical scrollbar when it is taller than the
// area; with ScrollDirection::Both only content that cannot be that narrow
// scrolls sideways.
class Scroll : public Widget {
 public:
  Scroll(WidgetPtr content, ScrollDirection d) : Widget(Kind::Scroll), content_(std::move(content)), dir_(d) {}
  WidgetPtr Content() const { return content_; }
  ScrollDirection Direction() const { return dir_; }
  Size ContentSize() const { return contentSize_; }
  // The width the content is seen through: the area's, less the vertical
  // scrollbar when there is one.
  float ViewWidth() const { return viewW_; }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  WidgetPtr content_;
  ScrollDirection dir_;
  Size contentSize_;
  float viewW_ = 0;
};

// A framed group with a bold title, an optional subtitle and content.
class Card : public Widget {
 public:
  Card(std::string title, std::string subtitle, WidgetPtr content)
      : Widget(Kind::Card), title_(std::move(title)), subtitle_(std::move(subtitle)), content_(std::move(content)) {}
  std::string Text() const override { return title_; }
  const std::string& Subtitle() const { return subtitle_; }
  WidgetPtr Content() const { return content_; }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;
  float HeaderHeight(const Metrics& m) const;

 private:
  std::string title_, subtitle_;
  WidgetPtr content_;
};

struct FormItem {
  std::string Text;
  WidgetPtr Widget;
};

// Labelled items: the labels in one column, the widgets beside them.
class Form : public Widget {
 public:
  explicit Form(std::vector<FormItem> items) : Widget(Kind::Form), items_(std::move(items)) {}
  const std::vector<FormItem>& Items() const { return items_; }
  void Append(std::string text, WidgetPtr w) { items_.push_back({std::move(text), std::move(w)}); }
  float LabelWidth(const Metrics& m) const;
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  std::vector<FormItem> items_;
};

// One content that can be replaced whole.
class Container : public Widget {
 public:
  explicit Container(WidgetPtr content) : Widget(Kind::Container), content_(std::move(content)) {}
  WidgetPtr Content() const { return content_; }
  void SetContent(WidgetPtr w) { content_ = std::move(w); }
  std::vector<WidgetPtr> Children() const override;
  Size Measure(const Metrics& m, float width) override;
  void Arrange(const Metrics& m, Rect r) override;

 private:
  WidgetPtr content_;
};

// ---- constructors ----

std::shared_ptr<Label> NewLabel(std::string text);
std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped);
std::shared_ptr<Button> NewButtonWithIcon(std::string text, Icon icon, std::function<void()> onTapped);
std::shared_ptr<Entry> NewEntry();
std::shared_ptr<Select> NewSelect(std::vector<std::string> options, std::function<void(const std::string&)> onChanged);
std::shared_ptr<Separator> NewSeparator();
std::shared_ptr<ProgressBar> NewProgressBar();
std::shared_ptr<Tabs> NewTabs(std::vector<TabItem> items);
std::shared_ptr<List> NewList(List::LengthFn length, List::CreateFn create, List::UpdateFn update);
std::shared_ptr<Box> NewVBox(std::vector<WidgetPtr> items = {});
std::shared_ptr<Box> NewHBox(std::vector<WidgetPtr> items = {});
std::shared_ptr<Border> NewBorder(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right, WidgetPtr centre);
std::shared_ptr<Padded> NewPadded(WidgetPtr content);
std::shared_ptr<Stack> NewStack(std::vector<WidgetPtr> items);
std::shared_ptr<Scroll> NewVScroll(WidgetPtr content);
std::shared_ptr<Scroll> NewScroll(WidgetPtr content);
std::shared_ptr<Card> NewCard(std::string title, std::string subtitle, WidgetPtr content);
std::shared_ptr<Form> NewForm(std::vector<FormItem> items = {});
std::shared_ptr<Container> NewContainer(WidgetPtr content = nullptr);

// Walks the tree below (and including) root, depth first; `shown` tells
// whether the widget is drawn (it and every ancestor visible, only the
// selected tab, only the rows in view).
void Walk(const WidgetPtr& root, const std::function<void(const WidgetPtr&, bool shown)>& fn);

}  // namespace corvane::gui
