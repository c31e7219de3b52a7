#pragma once
// A push button drawn entirely from bitmaps: normal, pressed, hover, clicked and
// disabled. Until SetBitmaps gives separate bitmaps it is in strip mode, where one
// bitmap holds the states side by side (clicked and normal at 0, hover at 1, pressed
// at 2, disabled at 3 widths). With a transparent colour set, pixels of that colour
// (of the bitmap's top-left pixel when the colour is 0) leave the ground visible.
#include <QAbstractButton>
#include <QPixmap>

class SkinBitmaps;

class CPictureButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Face { Normal, Pressed, Hover, Clicked, Disabled };

    CPictureButton(SkinBitmaps& bitmaps, QWidget* parent = nullptr);

    // A 0 for hover, clicked or disabled means the normal bitmap. With resize the button
    // takes the normal bitmap's size, keeping its place.
    void SetBitmaps(int normal, int pressed, int hover = 0, int clicked = 0, int disabled = 0,
                    bool resize = true);
    // The strip of all states in one bitmap (the mode a new button starts in).
    void SetStrip(int id, int stateWidth);
    // colour 0xRRGGBB; 0 means the bitmap's top-left pixel.
    void SetTransparent(unsigned colour, bool on);

    // The face the next paint draws, from the mouse and focus state as it stands.
    Face CurrentFace();
    // The resource id of a face outside strip mode.
    int FaceId(Face face) const;
    bool IsHover() const { return hover_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    SkinBitmaps& bitmaps_;
    bool hover_ = false;
    bool mouseDown_ = false;
    bool clicked_ = false;
    bool disabled_ = false;
    bool stripMode_ = true;
    bool transparent_ = false;
    unsigned transparentColour_ = 0;
    int stripWidth_ = 0;
    int normalId_ = 0, pressedId_ = 0, hoverId_ = 0, clickedId_ = 0, disabledId_ = 0;
};
