#pragma once
// The window host: shows the launcher's workflow in one skinned, undecorated 580 × 145 GTK window that
// draws every control itself (CUIControl) and turns pointer input into the controller's button
// operations. Message boxes and the folder picker are modal GTK dialogs (app/GtkDialogs.h), so library
// events keep arriving while one is open.
//
// Library events reach the window as posts to a platform window whose deliveries are bounced onto the
// GLib main loop, so every controller call runs on the GTK thread. Nothing here is touched by another
// thread: the installer runner only posts.

#include "app/CLauncherFonts.h"
#include "app/CUIControl.h"
#include "launcher/CServiceLogCauses.h"
#include "launcher/CTorvaLauncherDlg.h"
#include "launcher/ILauncherView.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CGtkLauncherHost final : public ILauncherView {
public:
    static constexpr int kWidth = 580;
    static constexpr int kHeight = 145;

    // fontArchive: where the typeface archive comes from (empty: the compiled-in resource 130).
    CGtkLauncherHost(ILauncherLibrary& library, ILauncherSystem& system, LauncherOptions options,
                     CLauncherFonts::ArchiveSource fontArchive = {});
    ~CGtkLauncherHost() override;
    CGtkLauncherHost(const CGtkLauncherHost&) = delete;
    CGtkLauncherHost& operator=(const CGtkLauncherHost&) = delete;

    // Creates the window and starts the workflow; false when it ended at once (its box was shown).
    bool Start();
    // Runs the main loop until the application ends.
    void RunLoop();
    // Ends the workflow and destroys the window. Idempotent; also done by the destructor.
    void Finish();
    // Start, loop, finish: the exit status of the process (0 when the download completed).
    int Run();

    // Restores a minimised window and brings it to the front (another start asked for it).
    void RaiseWindow();

    // Draws the whole window as it is now into cr (the window's own paint uses it too).
    void Paint(cairo_t* cr);

    // Pointer input in window coordinates, as the window's events deliver it.
    void ButtonDown(double x, double y, const GdkEventButton* event = nullptr);
    void ButtonUp(double x, double y);
    void DoubleClick(double x, double y);
    void MouseMove(double x, double y);
    void MouseLeave();

    GtkWindow* Window() const { return window_; }
    CTorvaLauncherDlg& Controller() { return dlg_; }
    bool Ending() const { return ending_; }
    const CLauncherFonts& Fonts() const { return fonts_; }
    // The innermost open message box or picker (tests answer them).
    GtkDialog* OpenDialog() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }
    // The picker's size text under it, while it is open.
    GtkLabel* PickerStatusLabel() const { return pickerStatus_; }
    // The change-folder button's rectangle, after the save-folder label was placed.
    const CUIControl& ControlForTesting(uint32_t control) const;
    const CUIControl& CloseButtonForTesting() const { return *close_; }

    MessageAnswer ShowMessage(const MessageBoxRequest& box) override;
    void CloseOpenMessage() override;
    std::optional<std::string> PickFolder(const std::string& title, const std::string& current,
                                          const std::function<std::string(const std::string&)>& statusFor) override;
    void Repaint() override;
    void StateEntered(int state) override;
    // Told every state the workflow enters, after the window shows it (the single-instance guard
    // listens for the end of the download).
    void SetStateListener(std::function<void(int)> listener) { stateListener_ = std::move(listener); }
    void StartTimer(LauncherTimer id, uint32_t periodMs) override;
    void StopTimer(LauncherTimer id) override;
    void EndApplication() override;
    void DebugOutput(const std::string& text) override;

private:
    struct Bridge;

    void CreateWindow();
    void CreateControls();
    void ApplyScreen();
    void UpdateSaveFolderLabel();
    void Activate(CUIButton* button);
    CUIButton* ButtonAt(double x, double y) const;
    void DeliverOnLoop(const qm::platform::Message& message);

    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean OnButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean OnButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
    static gboolean OnLeave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
    static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean OnTimer(gpointer slot);

    CLauncherFonts fonts_;
    std::string fileListUrl_;
    CServiceLogCauses causes_;
    CTorvaLauncherDlg dlg_;
    std::function<void(int)> stateListener_;

    std::shared_ptr<Bridge> bridge_;
    qm::platform::WindowHandle handle_ = 0;
    GtkWindow* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool started_ = false;
    bool finished_ = false;
    bool ending_ = false;

    // In drawing order.
    std::unique_ptr<CUIImage> background_, completion_;
    std::unique_ptr<CUIStatic> title_, status_, percent_, saveFolder_;
    std::unique_ptr<CUIStaticFileSize> size_;
    std::unique_ptr<CUIProgressbar> progress_;
    std::unique_ptr<CUIImageButton> start_, pause_, resume_, change_, close_;
    std::unique_ptr<CUIFlickerImageButton> install_;
    std::vector<CUIControl*> drawList_;
    std::vector<CUIButton*> buttons_; // hit-test order
    int laidOutState_ = -1;

    std::vector<GtkDialog*> dialogs_; // open boxes and the picker, innermost last
    GtkLabel* pickerStatus_ = nullptr;
    struct TimerSlot {
        CGtkLauncherHost* host;
        LauncherTimer id;
        guint source;
    };
    std::map<LauncherTimer, std::unique_ptr<TimerSlot>> timers_;
};
