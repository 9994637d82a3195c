// corvane_gui_gallery <folder>: draws every widget kind, layout and dialog
// of the toolkit off-screen and writes one PNG each into the folder (for
// the README and for eyes checking the look). Prints each path written.
// Needs an X display ($DISPLAY; Xvfb serves).

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gui/render/render.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

using namespace corvane::gui;

namespace {

std::shared_ptr<Label> label(std::string text, Importance i = Importance::Medium, bool bold = false) {
  auto l = NewLabel(std::move(text));
  l->SetImportance(i);
  l->SetBold(bold);
  return l;
}

WidgetPtr printerRow(const std::string& status, Importance imp, const std::string& title, const std::string& sub) {
  auto open = NewButtonWithIcon("Abrir", Icon::Forward, [] {});
  open->SetIconPlacement(IconPlacement::Trailing);
  open->SetImportance(Importance::Low);
  auto t = label(title, Importance::Medium, true);
  t->SetEllipsis(true);
  auto s = NewLabel(sub);
  s->SetEllipsis(true);
  return NewBorder(nullptr, nullptr, label(status, imp), open, NewVBox({t, s}));
}

struct Sample {
  std::string name;
  float w, h;
  std::function<WidgetPtr()> content;
  // For dialogs: shown over the window after the content is set.
  std::function<void(const WindowPtr&)> dialog;
};

std::vector<Sample> samples() {
  std::vector<Sample> v;
  v.push_back({"label", 420, 200,
               [] {
                 auto wrap = NewLabel(
                     "A chave de cliente e o servidor só mudam reinstalando o agente. A coleta é comandada pelo "
                     "servidor (a cada 15 min) e a varredura de hora a hora; as atualizações chegam sozinhas.");
                 wrap->SetWrap(true);
                 auto centred = label("Bem-vindo ao Corvane", Importance::Medium, true);
                 centred->SetAlignment(Align::Center);
                 auto cut = label("Corvane — Cliente com um nome muito comprido · Agente da recepção",
                                  Importance::Medium, true);
                 cut->SetEllipsis(true);
                 return NewPadded(
                     NewVBox({centred, cut, label("Ligado ao servidor", Importance::Success),
                              label("Serviço parado", Importance::Danger), label("Nova", Importance::High), wrap}));
               },
               nullptr});
  v.push_back({"button", 420, 170,
               [] {
                 auto high = NewButton("Conectar", [] {});
                 high->SetImportance(Importance::High);
                 auto off = NewButtonWithIcon("Varrendo…", Icon::Search, [] {});
                 off->Disable();
                 auto low = NewButtonWithIcon("Abrir", Icon::Forward, [] {});
                 low->SetIconPlacement(IconPlacement::Trailing);
                 low->SetImportance(Importance::Low);
                 return NewPadded(
                     NewVBox({NewHBox({NewButtonWithIcon("Atualizar", Icon::Refresh, [] {}),
                                       NewButtonWithIcon("Varrer a rede", Icon::Search, [] {}),
                                       NewButtonWithIcon("Adicionar por IP", Icon::Add, [] {})}),
                              NewHBox({high, off, low}),
                              NewHBox({NewButtonWithIcon("Pedir ajuda", Icon::Help, [] {}),
                                       NewButtonWithIcon("Ignorar no servidor", Icon::VisibilityOff, [] {})})}));
               },
               nullptr});
  v.push_back({"entry", 420, 220,
               [] {
                 auto e = NewEntry();
                 e->SetPlaceholder("Ex.: 192.168.1.50");
                 auto filled = NewEntry();
                 filled->SetText("Escritório Principal");
                 auto multi = NewMultiLineEntry(5, true);
                 multi->SetPlaceholder("Conte o que está a acontecer");
                 return NewPadded(NewVBox({e, filled, multi}));
               },
               nullptr});
  v.push_back(
      {"select", 420, 120,
       [] {
         auto s = NewSelect({"Não imprime", "Papel encravado", "Toner/tinta", "Digitalização", "Outro"}, nullptr);
         s->SetPlaceholder("Escolha o tipo de problema");
         auto chosen = NewSelect({"Outra / Não sei"}, nullptr);
         chosen->SetSelected("Outra / Não sei");
         return NewPadded(NewVBox({s, chosen}));
       },
       nullptr});
  v.push_back({"separator", 420, 80,
               [] {
                 return NewPadded(NewVBox({NewHBox({NewLabel("Verificando…"), NewSeparator(), NewLabel("IP: —"),
                                                    NewSeparator(), NewLabel("Impressoras: —")}),
                                           NewSeparator(), NewLabel("Serviço v… · bandeja v2.4.7")}));
               },
               nullptr});
  v.push_back({"progressbar", 400, 150,
               [] {
                 auto bar = NewProgressBar();
                 bar->SetValue(0.42);
                 auto over = NewProgressBar();
                 over->SetValue(1.7);
                 return NewPadded(NewVBox({label("Atualizando Corvane...", Importance::Medium, true), NewSeparator(),
                                           bar, NewLabel("A transferir CorvaneService.exe…"), over}));
               },
               nullptr});
  v.push_back({"tabs", 500, 200,
               [] {
                 return NewTabs({{"Impressoras", Icon::List, NewPadded(NewLabel("Nenhuma impressora ainda."))},
                                 {"Registros", Icon::Document, NewLabel("")},
                                 {"Configurações", Icon::Settings, NewLabel("")},
                                 {"Sobre", Icon::Info, NewLabel("")}});
               },
               nullptr});
  v.push_back({"list", 500, 260,
               [] {
                 auto l = NewList(
                     [] { return 10000; },
                     [] { return printerRow("—", Importance::Medium, "Impressora", "ip · modelo · série"); },
                     [](int i, const WidgetPtr& t) {
                       auto b = std::static_pointer_cast<Border>(t);
                       auto st = std::static_pointer_cast<Label>(b->Left());
                       static const char* kStatus[] = {"OK", "Off", "Nova", "?"};
                       static const Importance kImp[] = {Importance::Success, Importance::Danger, Importance::High,
                                                         Importance::Medium};
                       st->SetText(kStatus[i % 4]);
                       st->SetImportance(kImp[i % 4]);
                       auto c = std::static_pointer_cast<Box>(b->Centre());
                       std::static_pointer_cast<Label>(c->Children()[0])->SetText("Recepção " + std::to_string(i + 1));
                       std::static_pointer_cast<Label>(c->Children()[1])
                           ->SetText("192.168.1." + std::to_string(i % 250 + 2) + " · LaserPrint 4000 · SN" +
                                     std::to_string(10000 + i));
                     });
                 return NewPadded(l);
               },
               nullptr});
  v.push_back({"box", 420, 140,
               [] {
                 return NewPadded(
                     NewVBox({NewLabel("Esta instalação"),
                              NewHBox({NewButton("Cancelar", [] {}), NewLabel(""), NewButton("Conectar", [] {})}),
                              NewLabel("Modo: User (Processo)")}));
               },
               nullptr});
  v.push_back({"border", 500, 220,
               [] {
                 return NewBorder(label("topo", Importance::High), label("fundo", Importance::Success),
                                  label("esquerda"), NewButton("direita", [] {}),
                                  NewPadded(label("centro: o que as bordas deixam")));
               },
               nullptr});
  v.push_back(
      {"padded", 300, 100, [] { return NewPadded(NewPadded(NewButton("Dentro de duas margens", [] {}))); }, nullptr});
  v.push_back({"stack", 420, 120,
               [] {
                 auto empty = NewLabel("Nenhuma impressora ainda. Use \"Varrer a rede\" ou \"Adicionar por IP\".");
                 empty->SetWrap(true);
                 return NewPadded(NewStack({NewProgressBar(), empty}));
               },
               nullptr});
  v.push_back({"scroll", 420, 160,
               [] {
                 std::vector<WidgetPtr> lines;
                 for (int i = 0; i < 40; ++i) lines.push_back(NewLabel("Linha " + std::to_string(i + 1) + " de texto"));
                 return NewScroll(NewVBox(lines));
               },
               nullptr});
  v.push_back(
      {"card", 520, 260,
       [] {
         auto e = NewEntry();
         e->SetPlaceholder("Ex.: Recepção, Financeiro, Sala 2");
         auto save = NewButton("Salvar", [] {});
         save->SetImportance(Importance::High);
         return NewPadded(NewVBox(
             {NewCard("Apelido", "O nome que aparece no painel e nesta lista", NewVBox({e, NewHBox({save})})),
              NewCard("Ações", "", NewVBox({NewButtonWithIcon("Painel da impressora", Icon::Computer, [] {})}))}));
       },
       nullptr});
  v.push_back(
      {"form", 520, 320,
       [] {
         auto nome = NewEntry();
         nome->SetText("Ana Lima");
         auto id = NewEntry();
         id->SetPlaceholder("ramal, e-mail ou setor");
         auto pr = NewSelect({"Outra / Não sei"}, nullptr);
         pr->SetSelected("Outra / Não sei");
         auto prob = NewSelect({"Não imprime", "Outro"}, nullptr);
         prob->SetPlaceholder("Escolha o tipo de problema");
         auto desc = NewMultiLineEntry(5, true);
         desc->SetPlaceholder("Conte o que está a acontecer");
         return NewPadded(NewForm(
             {{"Nome", nome}, {"Identificação", id}, {"Impressora", pr}, {"Problema", prob}, {"Descrição", desc}}));
       },
       nullptr});
  v.push_back({"container", 420, 120,
               [] {
                 auto c = NewContainer(NewLabel("antes"));
                 c->SetContent(NewVBox({label("Sobre o Corvane", Importance::Medium, true), NewSeparator(),
                                        NewLabel("Versão da bandeja: 2.4.7")}));
                 return NewPadded(c);
               },
               nullptr});

  auto backdrop = [] { return NewPadded(NewLabel("Corvane")); };
  v.push_back({"dialog-information", 520, 300, backdrop, [](const WindowPtr& w) {
                 ShowInformation("Sobre Corvane",
                                 "Versão do serviço (agente): — (offline ou a obter)\nVersão da bandeja: 2.4.7\n\n"
                                 "Agente de bilhetagem de impressoras.\n\nModo: User (Processo)",
                                 w);
               }});
  v.push_back({"dialog-error", 520, 240, backdrop, [](const WindowPtr& w) {
                 ShowError("não foi possível salvar o apelido:\nrequest failed: connection refused", w);
               }});
  v.push_back({"dialog-confirmation", 520, 260, backdrop, [](const WindowPtr& w) {
                 ShowConfirm("Atualização Disponível",
                             "Nova versão no servidor: 2.4.8\n\nVersão atual — serviço: 2.4.7 | bandeja: 2.4.7\n\n"
                             "Deseja atualizar agora?",
                             nullptr, w);
               }});
  v.push_back({"dialog-custom", 520, 240, backdrop, [](const WindowPtr& w) {
                 auto msg = NewLabel("Não foi possível iniciar o serviço:\nacesso negado");
                 msg->SetWrap(true);
                 msg->SetImportance(Importance::Danger);
                 NewCustom("Erro ao Iniciar", "Fechar", NewPadded(msg), w)->Show();
               }});
  v.push_back({"dialog-form", 520, 260, backdrop, [](const WindowPtr& w) {
                 auto e = NewEntry();
                 e->SetPlaceholder("Ex.: 192.168.1.50");
                 auto d = NewForm("Adicionar impressora por IP", "Adicionar", "Cancelar", {{"IP", e}}, nullptr, w);
                 d->Resize(360, 140);
                 d->Show();
               }});
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  auto app = corvane::gui::render::NewApp(AppInfo{"com.example.corvane.gallery", "CorvaneTray", "2.4.7", 1, {}});
  int failed = 0;
  for (auto& s : samples()) {
    auto w = app->NewWindow(s.name);
    w->SetContent(s.content());
    w->Resize(s.w, s.h);
    if (s.dialog) s.dialog(w);
    std::string path = dir + "/" + s.name + ".png";
    if (auto err = corvane::gui::render::Screenshot(*app, w, path)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), err.Message().c_str());
      ++failed;
    } else {
      std::printf("%s\n", path.c_str());
    }
    w->Close();
  }
  return failed ? 1 : 0;
}
