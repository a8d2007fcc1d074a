/*
 * Puts the launcher's controller on screen: it builds the window and its self-drawn controls,
 * hands pointer input, timers and posted messages to dlg_, and copies the controller's screen
 * model back into the controls. Start comes before RunLoop, and Finish takes everything down
 * again. ApplyScreen is the path from model to controls; it runs before painting and before a
 * press, release or move is judged, so drawing and hit-testing see the same state. ending_ says
 * the workflow is over and turns new dialogs away, while finished_ says the teardown has begun.
 * Other threads enter only through Bridge::Post, under the bridge's mutex.
 */
#include "app/CGtkLauncherHost.h"

#include "app/GtkDialogs.h"
#include "app/SkinResources.h"
#include "launcher/LauncherFailureText.h"
#include "platform/MessageLoop.h"
#include "settings/ServiceLogPlace.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <utility>

namespace {

// Where the title and the status line sit in each group of states (left, top, width, height).
struct Rect {
    float x, y, w, h;
};

// Each rectangle ends at or before x = 438, where the large button begins: 94 + 340 = 434, 68 +
// 370 = 438 and 18 + 420 = 438. A wider title would run under that button.
Rect TitleRect(int state)
{
    if (state == kStateDownloading || state == kStatePaused)
        return {94, 92, 340, 16};
    if (state == kStateComplete || state == kStateInstalling)
        return {68, 98, 370, 16};
    return {18, 92, 420, 16};
}

// Keeps the same columns as TitleRect. The complete and installing states get a row 16 high
// instead of 12, because ApplyScreen gives the status line its larger font there.
Rect StatusRect(int state)
{
    if (state == kStateDownloading || state == kStatePaused)
        return {94, 114, 340, 12};
    if (state == kStateComplete || state == kStateInstalling)
        return {68, 112, 370, 16};
    return {18, 116, 420, 16};
}

} // namespace

// Posts from any thread wait here until the GTK loop takes them: a queue under a mutex, and a source
// of the loop that is made ready when something was queued. Once the host has finished, posts are
// dropped.
struct CGtkLauncherHost::Bridge {
    std::mutex mutex;
    std::deque<qm::platform::Message> queue;
    GSource* source = nullptr; // null once the host has finished
    CGtkLauncherHost* host = nullptr; // touched only on the GTK thread

    void Post(const qm::platform::Message& message)
    {
        // The check, the push and the wake-up share one lock with Close, so no message can slip
        // into the queue after Close has cleared it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!source)
            return;
        queue.push_back(message);
        // A ready time of 0 lies in the past, so the source is due at once; GLib also wakes a loop
        // that is sleeping in another thread.
        g_source_set_ready_time(source, 0);
    }

    // One message a dispatch, in order: a message may run a nested loop (a box), which goes on taking
    // the later ones.
    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer)
    {
        // The cast holds because the GSource is the first member of Holder and Open asked
        // g_source_new for the size of a whole Holder.
        Bridge* bridge = reinterpret_cast<Holder*>(source)->bridge;
        qm::platform::Message message;
        {
            std::lock_guard<std::mutex> lock(bridge->mutex);
            if (bridge->queue.empty()) {
                g_source_set_ready_time(source, -1);
                return G_SOURCE_CONTINUE;
            }
            message = bridge->queue.front();
            bridge->queue.pop_front();
            // The source goes to sleep only when the last message is taken, under the lock Post
            // uses, so a wake-up cannot be lost. With two messages queued, the first dispatch
            // leaves the ready time at 0 and the loop comes back; the second sets it to -1.
            if (bridge->queue.empty())
                g_source_set_ready_time(source, -1);
        }
        // Delivery happens outside the lock: handling a message may post another from this same
        // thread, and a std::mutex locked twice by one thread would deadlock.
        if (bridge->host)
            bridge->host->DeliverOnLoop(message);
        return G_SOURCE_CONTINUE;
    }

    // GLib allocates this as raw memory and runs no constructor or destructor on it, so the added
    // members must stay trivial, like this pointer.
    struct Holder {
        GSource base;
        Bridge* bridge;
    };

    void Open()
    {
        // Static because the source keeps a pointer to the table. With no prepare or check
        // function, the ready time alone decides when Dispatch runs.
        static GSourceFuncs funcs = {nullptr, nullptr, &Bridge::Dispatch, nullptr, nullptr, nullptr};
        GSource* made = g_source_new(&funcs, sizeof(Holder));
        reinterpret_cast<Holder*>(made)->bridge = this;
        g_source_set_priority(made, G_PRIORITY_DEFAULT);
        // Boxes run nested loops: messages keep arriving while one is open.
        g_source_set_can_recurse(made, TRUE);
        g_source_set_ready_time(made, -1);
        g_source_attach(made, nullptr);
        // The source is published last, once it is fully set up and attached. Posts that come
        // before this are dropped, as they are after Close.
        std::lock_guard<std::mutex> lock(mutex);
        source = made;
    }

    // Posts are cut off first, under the lock, and GLib is called after the lock is released. The
    // destroy detaches the source from the loop and the unref gives back the reference from
    // g_source_new. A second call finds no source and changes nothing.
    void Close()
    {
        GSource* closing = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = source;
            source = nullptr;
            queue.clear();
        }
        host = nullptr;
        if (closing) {
            g_source_destroy(closing);
            g_source_unref(closing);
        }
    }
};

// Members are initialised in the order the header declares them, so fileListUrl_ is copied before
// options is moved into dlg_. Declaring it after dlg_ would read a moved-from string. The font
// failure callback captures this but runs only when Start creates the fonts.
CGtkLauncherHost::CGtkLauncherHost(ILauncherLibrary& library, ILauncherSystem& system, LauncherOptions options,
                                   CLauncherFonts::ArchiveSource fontArchive)
    : fonts_(std::move(fontArchive),
             [this] {
                 // A box still open is closed first, as before every box of the window.
                 CloseOpenMessage();
                 RunGtkMessageDialog(window_, "Font add fails", MessageButtons::kOk, MessageIcon::kError, &dialogs_);
             }),
      fileListUrl_(options.fileListUrl), causes_(qm::servicelog::Path()),
      dlg_(*this, library, system, std::move(options)), bridge_(std::make_shared<Bridge>())
{
    bridge_->host = this;
}

CGtkLauncherHost::~CGtkLauncherHost()
{
    Finish();
}

// The order matters: the bridge opens before the platform window exists, so early posts are not
// dropped; the fonts come before the controls that take them; and the controls exist before
// Initialize, which may already enter states or show boxes. A second call builds nothing and only
// tells whether the application is still going.
bool CGtkLauncherHost::Start()
{
    if (started_)
        return !ending_;
    started_ = true;
    bridge_->Open();
    // The callback shares ownership of the bridge, so a post that arrives late still finds a live
    // mutex and is dropped there, even when the host is gone.
    std::shared_ptr<Bridge> bridge = bridge_;
    // Any thread: the message is handled on the GTK thread's loop, never here.
    handle_ =
        qm::platform::CreateExternalWindow([bridge](const qm::platform::Message& message) { bridge->Post(message); });
    CreateWindow();
    fonts_.CreateFonts();
    CreateControls();
    if (!handle_ || !dlg_.Initialize(handle_))
        return false;
    // The controller may have called EndApplication during Initialize although it returned true;
    // the window is then never shown.
    if (ending_)
        return false;
    ApplyScreen();
    gtk_widget_show_all(GTK_WIDGET(window_));
    return true;
}

void CGtkLauncherHost::RunLoop()
{
    // EndApplication can quit only a loop that exists. Had it been called before this point, a
    // loop started now would have nothing left to stop it.
    if (ending_)
        return;
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    // Cleared so that a later EndApplication does not quit a loop that has been released.
    loop_ = nullptr;
}

// Tears down in dependency order. ending_ is set first, so a box or picker requested during
// Shutdown returns at once; the bridge closes before the platform window that feeds it; timers go
// before their slots; the GTK window goes last. finished_ is set before any of this, which makes a
// nested or repeated call return.
void CGtkLauncherHost::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    ending_ = true;
    // Walks a copy, so dialogs_ may change while its dialogs are being ended.
    for (GtkDialog* dialog : std::vector<GtkDialog*>(dialogs_))
        EndGtkDialog(dialog);
    dlg_.Shutdown();
    bridge_->Close();
    if (handle_)
        qm::platform::DestroyMessageWindow(handle_);
    handle_ = 0;
    // Each source holds a raw pointer to its slot, so all sources are removed before the map frees
    // the slots.
    for (auto& [id, slot] : timers_)
        g_source_remove(slot->source);
    timers_.clear();
    if (window_)
        gtk_widget_destroy(GTK_WIDGET(window_));
    // Destroying the window destroys the drawing area inside it as well. With both pointers null,
    // Repaint and RaiseWindow do nothing from here on.
    window_ = nullptr;
    area_ = nullptr;
}

int CGtkLauncherHost::Run()
{
    if (Start())
        RunLoop();
    Finish();
    // Asked after Finish, so the controller must still know its result once Shutdown has run.
    return dlg_.DownloadCompleted() ? 0 : 1;
}

void CGtkLauncherHost::RaiseWindow()
{
    if (!window_ || finished_)
        return;
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void CGtkLauncherHost::DeliverOnLoop(const qm::platform::Message& message)
{
    dlg_.OnWindowMessage(message.msg, message.wparam, message.lparam);
}

// Builds the window without showing it; Start does that when the workflow has begun and the first
// screen is applied. Pointer and draw signals come from the drawing area, keys and the close
// request from the window.
void CGtkLauncherHost::CreateWindow()
{
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, ProductTitle());
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    // GTK takes its own references to the icons, so the list and the references it holds are
    // released here.
    if (GList* icons = qm::skin::LoadIconList(qm::skin::kIconApp)) {
        gtk_window_set_icon_list(window_, icons);
        g_list_free_full(icons, g_object_unref);
    }
    area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(area_, kWidth, kHeight);
    // A drawing area gets no pointer events by default; without this mask the button, motion and
    // leave handlers would stay silent.
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&CGtkLauncherHost::OnDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(&CGtkLauncherHost::OnButtonPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(&CGtkLauncherHost::OnButtonRelease), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&CGtkLauncherHost::OnMotion), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&CGtkLauncherHost::OnLeave), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&CGtkLauncherHost::OnKey), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&CGtkLauncherHost::OnDelete), this);
}

// Needs CreateFonts to have run, since the text controls take their fonts and brushes here. The
// members own the controls; drawList_ and buttons_ hold plain pointers to them, so a control
// replaced later must be replaced there too.
void CGtkLauncherHost::CreateControls()
{
    using namespace qm::skin;
    auto imageButton = [](int normal, int pressed, int hover, bool png) {
        auto button = std::make_unique<CUIImageButton>();
        auto load = png ? &LoadPngResource : &LoadBitmapResource;
        button->normalImage = load(normal);
        button->pressedImage = load(pressed);
        button->hoverImage = load(hover);
        return button;
    };
    background_ = std::make_unique<CUIImage>(kBackground);
    background_->Place(0, 0, kWidth, kHeight);
    completion_ = std::make_unique<CUIImage>(kCompletion);
    completion_->Place(16, 92, 32, 32);
    title_ = std::make_unique<CUIStatic>(fonts_.normal(), fonts_.white());
    status_ = std::make_unique<CUIStatic>(fonts_.normal(), fonts_.green());
    percent_ = std::make_unique<CUIStatic>(fonts_.big(), fonts_.white());
    percent_->Place(20, 96, 80, 30);
    size_ = std::make_unique<CUIStaticFileSize>(fonts_.normal(), fonts_.green(), fonts_.white());
    size_->Place(0, 114, 424, 12);
    saveFolder_ = std::make_unique<CUIStatic>(fonts_.small(), fonts_.white());
    saveFolder_->Place(18, 116, 340, 15);
    progress_ = std::make_unique<CUIProgressbar>();
    progress_->Place(18, 56, 544, 10);
    start_ = imageButton(kStartNormal, kStartPressed, kStartHover, false);
    pause_ = imageButton(kPauseNormal, kPausePressed, kPauseHover, false);
    resume_ = imageButton(kResumeNormal, kResumePressed, kResumeHover, false);
    // These three and the install button share one place, so their visible flags alone decide
    // which is drawn and which takes a click.
    for (CUIImageButton* button : {start_.get(), pause_.get(), resume_.get()})
        button->Place(438, 91, 124, 36);
    install_ = std::make_unique<CUIFlickerImageButton>();
    install_->normalImage = LoadBitmapResource(kInstallNormal);
    install_->pressedImage = LoadBitmapResource(kInstallPressed);
    install_->hoverImage = LoadBitmapResource(kInstallHover);
    install_->glowImage = LoadBitmapResource(kInstallGlow);
    install_->Place(438, 91, 124, 36);
    change_ = imageButton(kChangeNormal, kChangePressed, kChangeHover, true);
    change_->Place(18, 116, 44, 14);
    close_ = imageButton(kCloseNormal, kClosePressed, kCloseHover, true);
    close_->Place(555, 8, 15, 15);

    // The background comes first because the later controls are painted over it.
    drawList_ = {background_.get(), completion_.get(), title_.get(),    status_.get(), percent_.get(),
                 size_.get(),       saveFolder_.get(), progress_.get(), start_.get(),  pause_.get(),
                 resume_.get(),     install_.get(),    change_.get(),   close_.get()};
    buttons_ = {start_.get(), pause_.get(), resume_.get(), install_.get(), change_.get(), close_.get()};
    ApplyScreen();
}

// Valid only after CreateControls has run, as it dereferences the control. Any bit not named here
// yields the completion image.
const CUIControl& CGtkLauncherHost::ControlForTesting(uint32_t control) const
{
    switch (control) {
    case kControlStatusLine:
        return *status_;
    case kControlPercentText:
        return *percent_;
    case kControlSizeText:
        return *size_;
    case kControlSaveFolderLabel:
        return *saveFolder_;
    case kControlProgressBar:
        return *progress_;
    case kControlStartButton:
        return *start_;
    case kControlPauseButton:
        return *pause_;
    case kControlResumeButton:
        return *resume_;
    case kControlInstallButton:
        return *install_;
    case kControlChangeFolderButton:
        return *change_;
    default:
        return *completion_;
    }
}

// Brings the controls in line with the controller's screen model: visibility, texts, values, and the
// places that depend on the state.
void CGtkLauncherHost::ApplyScreen()
{
    if (!background_)
        return;
    const LauncherScreen& screen = dlg_.Screen();
    // Places and the status font are set only when the state changes. laidOutState_ starts at -1,
    // so the first state is laid out too.
    if (screen.state != laidOutState_) {
        laidOutState_ = screen.state;
        Rect title = TitleRect(screen.state);
        title_->Place(title.x, title.y, title.w, title.h);
        Rect status = StatusRect(screen.state);
        status_->Place(status.x, status.y, status.w, status.h);
        bool large = screen.state == kStateComplete || screen.state == kStateInstalling;
        status_->font = large ? fonts_.statusLarge() : fonts_.normal();
    }
    background_->visible = 1;
    title_->visible = 1;
    close_->visible = 1;
    // Ties each control to its bit in the screen model. Visibility is overwritten on every call,
    // so a visible flag set elsewhere does not last; the background, title and close button are
    // always shown.
    struct Binding {
        CUIControl* control;
        uint32_t bit;
    } bindings[] = {{status_.get(), kControlStatusLine},
                    {percent_.get(), kControlPercentText},
                    {size_.get(), kControlSizeText},
                    {saveFolder_.get(), kControlSaveFolderLabel},
                    {progress_.get(), kControlProgressBar},
                    {start_.get(), kControlStartButton},
                    {pause_.get(), kControlPauseButton},
                    {resume_.get(), kControlResumeButton},
                    {install_.get(), kControlInstallButton},
                    {change_.get(), kControlChangeFolderButton},
                    {completion_.get(), kControlCompletionImage}};
    for (const Binding& binding : bindings)
        binding.control->visible = screen.Shows(binding.bit) ? 1 : 0;
    title_->text = screen.title;
    status_->text = screen.statusText;
    percent_->text = screen.percentText;
    size_->doneBytes = screen.sizeDoneBytes;
    size_->totalBytes = screen.sizeTotalBytes;
    progress_->value = screen.progressValue;
    progress_->highlightOn = screen.progressHighlight ? 1 : 0;
    // Measuring needs a cairo surface, so it is done only when the label text changes and not at
    // each paint or mouse move.
    if (saveFolder_->text != screen.saveFolderLabel) {
        saveFolder_->text = screen.saveFolderLabel;
        UpdateSaveFolderLabel();
    }
}

// The change-folder button follows the label's text, 8 pixels after it, never beyond the label.
void CGtkLauncherHost::UpdateSaveFolderLabel()
{
    // The label starts at 18 and is 340 wide, so its right edge is 358. A text 100 wide puts the
    // button at 18 + 100 + 8 = 126; a text 400 wide would give 426 and is held at 358. Without a
    // font the width counts as 0 and the button stands at 26.
    double width = 0;
    if (saveFolder_->font) {
        // There is no paint context at this point, so a one-pixel surface lends one; nothing is
        // drawn on it.
        cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(scratch);
        width = MeasureText(cr, *saveFolder_->font, saveFolder_->text);
        cairo_destroy(cr);
        cairo_surface_destroy(scratch);
    }
    float right = saveFolder_->left + saveFolder_->width;
    float left = std::min(float(saveFolder_->left + width + 8), right);
    change_->Place(left, saveFolder_->top, 44, 14);
}

void CGtkLauncherHost::Paint(cairo_t* cr)
{
    ApplyScreen();
    // One off-screen picture a paint: the window is never seen half drawn.
    cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* off = cairo_create(frame);
    cairo_set_source_rgb(off, 1, 1, 1);
    cairo_paint(off);
    for (CUIControl* control : drawList_)
        control->Draw(off);
    cairo_destroy(off);
    cairo_set_source_surface(cr, frame, 0, 0);
    // SOURCE replaces what the target held instead of blending with it. The context keeps its own
    // reference to the picture until it is given another source.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_surface_destroy(frame);
}

// Hidden buttons are passed over, which matters because several share one place.
CUIButton* CGtkLauncherHost::ButtonAt(double x, double y) const
{
    for (CUIButton* button : buttons_)
        if (button->visible && button->Contains(x, y))
            return button;
    return nullptr;
}

// Only marks the button; its action waits for ButtonUp. Without a GTK event, as in a direct call
// with two coordinates, a press outside the buttons does nothing more, because the move needs the
// event's screen position and time.
void CGtkLauncherHost::ButtonDown(double x, double y, const GdkEventButton* event)
{
    ApplyScreen();
    bool hit = false;
    for (CUIButton* button : buttons_) {
        if (!button->visible)
            continue;
        button->pressed = button->Contains(x, y) ? 1 : 0;
        if (button->pressed) {
            hit = true;
            break;
        }
    }
    Repaint();
    // Anywhere else the window is moved, as by a caption.
    if (!hit && event && window_)
        gtk_window_begin_move_drag(window_, int(event->button), int(event->x_root), int(event->y_root), event->time);
}

void CGtkLauncherHost::ButtonUp(double x, double y)
{
    ApplyScreen();
    // A button acts only if it was pressed, is still visible and has the pointer over it on
    // release. Dragging off before letting go cancels the click.
    CUIButton* activated = nullptr;
    for (CUIButton* button : buttons_) {
        if (button->visible && button->pressed && button->Contains(x, y)) {
            activated = button;
            break;
        }
    }
    // No button stays drawn pressed once the mouse is up, wherever it was released.
    for (CUIButton* button : buttons_)
        button->pressed = 0;
    Repaint();
    // Comes last because the action may open a modal dialog with its own loop; by now the pressed
    // marks are gone and a redraw is queued, so the button does not look stuck behind it.
    if (activated)
        Activate(activated);
}

// GTK reports press, release, press, double-click, release. The first release already activates a
// button, this call activates the one under the pointer by then, and the last release finds no
// pressed mark and does nothing.
void CGtkLauncherHost::DoubleClick(double x, double y)
{
    ApplyScreen();
    // The second press of the pair marked a button; the double-click acts by itself.
    for (CUIButton* button : buttons_)
        button->pressed = 0;
    Repaint();
    if (CUIButton* button = ButtonAt(x, y))
        Activate(button);
}

void CGtkLauncherHost::MouseMove(double x, double y)
{
    ApplyScreen();
    // Motion events come in quick succession, so a redraw is queued only when some button's hover
    // flag really changes.
    bool changed = false;
    for (CUIButton* button : buttons_) {
        if (!button->visible)
            continue;
        int hover = button->Contains(x, y) ? 1 : 0;
        changed = changed || hover != button->hover;
        button->hover = hover;
    }
    if (changed)
        Repaint();
}

void CGtkLauncherHost::MouseLeave()
{
    for (CUIButton* button : buttons_)
        button->hover = 0;
    Repaint();
}

// Picks the controller call by the control's identity. A new button needs a branch here as well as
// its entries in drawList_ and buttons_, or clicking it does nothing.
void CGtkLauncherHost::Activate(CUIButton* button)
{
    if (button == start_.get())
        dlg_.OnStartButton();
    else if (button == pause_.get())
        dlg_.OnPauseButton();
    else if (button == resume_.get())
        dlg_.OnResumeButton();
    else if (button == install_.get())
        dlg_.OnInstallButton();
    else if (button == change_.get())
        dlg_.OnChangeFolderButton();
    else if (button == close_.get())
        dlg_.RequestClose();
}

gboolean CGtkLauncherHost::OnDraw(GtkWidget*, cairo_t* cr, gpointer self)
{
    static_cast<CGtkLauncherHost*>(self)->Paint(cr);
    return TRUE;
}

// GDK sends a double-click as an extra event after its two plain presses. Triple-clicks and the
// other mouse buttons are swallowed without effect.
gboolean CGtkLauncherHost::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self)
{
    auto* host = static_cast<CGtkLauncherHost*>(self);
    if (event->button != GDK_BUTTON_PRIMARY)
        return TRUE;
    if (event->type == GDK_2BUTTON_PRESS)
        host->DoubleClick(event->x, event->y);
    else if (event->type == GDK_BUTTON_PRESS)
        host->ButtonDown(event->x, event->y, event);
    return TRUE;
}

gboolean CGtkLauncherHost::OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self)
{
    if (event->button == GDK_BUTTON_PRIMARY)
        static_cast<CGtkLauncherHost*>(self)->ButtonUp(event->x, event->y);
    return TRUE;
}

gboolean CGtkLauncherHost::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self)
{
    static_cast<CGtkLauncherHost*>(self)->MouseMove(event->x, event->y);
    return TRUE;
}

gboolean CGtkLauncherHost::OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer self)
{
    // A grab or ungrab during a press is no leaving.
    if (event->mode == GDK_CROSSING_NORMAL)
        static_cast<CGtkLauncherHost*>(self)->MouseLeave();
    return TRUE;
}

gboolean CGtkLauncherHost::OnKey(GtkWidget*, GdkEventKey* event, gpointer self)
{
    // Every key is swallowed (Enter and Escape do nothing); Alt+F4 is the close request.
    if (event->keyval == GDK_KEY_F4 && (event->state & GDK_MOD1_MASK))
        static_cast<CGtkLauncherHost*>(self)->dlg_.RequestClose();
    return TRUE;
}

gboolean CGtkLauncherHost::OnDelete(GtkWidget*, GdkEvent*, gpointer self)
{
    // The window manager's close asks first; the window closes only when the workflow ends.
    static_cast<CGtkLauncherHost*>(self)->dlg_.RequestClose();
    // Returning TRUE stops GTK's default handler, which would destroy the window at once.
    return TRUE;
}

gboolean CGtkLauncherHost::OnTimer(gpointer data)
{
    auto* slot = static_cast<TimerSlot*>(data);
    // The controller may stop this timer inside the call, which frees the slot, so the slot must
    // not be read afterwards. Returning CONTINUE keeps the timer periodic until StopTimer.
    slot->host->dlg_.OnTimer(slot->id);
    return G_SOURCE_CONTINUE;
}

MessageAnswer CGtkLauncherHost::ShowMessage(const MessageBoxRequest& box)
{
    // EndApplication closes only the dialogs open at that moment. One opened later would hold up
    // the exit until the user answered it, so it is refused here and in PickFolder.
    if (ending_)
        return MessageAnswer::kClosed;
    // A failure names its cause under the product's text: the service log that holds it is emptied by the
    // next start.
    std::string cause;
    // For any other box cause stays empty and the log reader is not asked.
    if (IsLauncherFailureBox(box)) {
        LauncherFailureContext context;
        context.fileListUrl = fileListUrl_;
        context.saveFolder = dlg_.SaveFolder();
        context.chosenFolder = context.saveFolder;
        context.installerPath = dlg_.InstallerPath();
        cause = LauncherFailureText(box.id, CServiceLogCauses::Combine(causes_.TakeNew()), context);
    }
    // A box of the installer runner has no owner window, as the runner has none.
    return RunGtkMessageDialog(box.owned ? window_ : nullptr, box.text, box.buttons, box.icon, &dialogs_, cause);
}

// Closes only the innermost dialog, and takes it off the list first, so OpenDialog no longer
// returns it while it is ending.
void CGtkLauncherHost::CloseOpenMessage()
{
    if (dialogs_.empty())
        return;
    GtkDialog* dialog = dialogs_.back();
    dialogs_.pop_back();
    EndGtkDialog(dialog);
}

std::optional<std::string> CGtkLauncherHost::PickFolder(const std::string& title, const std::string& current,
                                                        const std::function<std::string(const std::string&)>& statusFor)
{
    if (ending_)
        return std::nullopt;
    std::optional<std::string> chosen =
        RunGtkFolderPicker(window_, title, current, statusFor, dialogs_, &pickerStatus_);
    // The application may have ended while the picker was open: nothing is chosen then.
    return ending_ ? std::nullopt : chosen;
}

void CGtkLauncherHost::Repaint()
{
    // There is no area before CreateWindow or after Finish. The call only queues a draw, so
    // several requests before the next frame lead to one Paint.
    if (area_)
        gtk_widget_queue_draw(area_);
}

void CGtkLauncherHost::StateEntered(int state)
{
    ApplyScreen();
    if (stateListener_)
        stateListener_(state);
}

// Starting a running timer restarts it with the new period, so an id never has two sources. The
// slot lives on the heap: moving its unique_ptr into the map leaves the address given to GLib
// valid. OnTimer cannot run before the slot is stored, as it needs this thread's loop.
void CGtkLauncherHost::StartTimer(LauncherTimer id, uint32_t periodMs)
{
    StopTimer(id);
    auto slot = std::make_unique<TimerSlot>(TimerSlot{this, id, 0});
    slot->source = g_timeout_add(periodMs, &CGtkLauncherHost::OnTimer, slot.get());
    timers_[id] = std::move(slot);
}

void CGtkLauncherHost::StopTimer(LauncherTimer id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    // The source goes first, since it points at the slot that the erase frees.
    g_source_remove(it->second->source);
    timers_.erase(it);
}

// Only asks for the end; nothing is destroyed here, because the caller may be deep inside a dialog
// or a controller call. Finish does the teardown once the loops have returned. During Start there
// is no loop yet, and ending_ alone makes Start return false.
void CGtkLauncherHost::EndApplication()
{
    if (ending_)
        return;
    ending_ = true;
    // Every open box and the picker unwind: their runs return "closed" on the way out.
    for (GtkDialog* dialog : std::vector<GtkDialog*>(dialogs_))
        EndGtkDialog(dialog);
    dialogs_.clear();
    if (loop_)
        g_main_loop_quit(loop_);
}

void CGtkLauncherHost::DebugOutput(const std::string& text)
{
    // The text goes in as an argument, so a percent sign in it is not taken for a format.
    g_debug("%s", text.c_str());
}
