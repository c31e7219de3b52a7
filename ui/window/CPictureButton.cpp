/*
 * Paints the button from skin bitmap ids. Mouse, focus and enable events update four flags and
 * request a repaint, and CurrentFace turns the flags into a face. paintEvent then cuts that face
 * from the strip or picks its own bitmap, applies the optional transparent colour and draws the
 * result at the top-left.
 */
#include "ui/window/CPictureButton.h"

#include "ui/window/SkinBitmaps.h"

#include <QBitmap>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

CPictureButton::CPictureButton(SkinBitmaps& bitmaps, QWidget* parent)
    : QAbstractButton(parent), bitmaps_(bitmaps) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
}

void CPictureButton::SetBitmaps(int normal, int pressed, int hover, int clicked, int disabled, bool resize) {
    normalId_ = normal;
    // A 0 pressed id also falls back to the normal bitmap.
    pressedId_ = pressed ? pressed : normal;
    hoverId_ = hover ? hover : normal;
    clickedId_ = clicked ? clicked : normal;
    disabledId_ = disabled ? disabled : normal;
    stripMode_ = false;
    if (resize) {
        const QPixmap& p = bitmaps_.Resource(normal);
        if (!p.isNull())
            setFixedSize(p.size());
    }
    update();
}

void CPictureButton::SetStrip(int id, int stateWidth) {
    normalId_ = pressedId_ = hoverId_ = clickedId_ = disabledId_ = id;
    stripWidth_ = stateWidth;
    stripMode_ = true;
    update();
}

void CPictureButton::SetTransparent(unsigned colour, bool on) {
    transparentColour_ = colour;
    transparent_ = on;
    update();
}

QSize CPictureButton::sizeHint() const {
    // Resource is not const, hence the cast. With no bitmap loaded the hint is 16 by 16, and in
    // strip mode the width is one state.
    const QPixmap& p = const_cast<SkinBitmaps&>(bitmaps_).Resource(normalId_);
    if (p.isNull())
        return QSize(16, 16);
    return stripMode_ && stripWidth_ > 0 ? QSize(stripWidth_, p.height()) : p.size();
}

CPictureButton::Face CPictureButton::CurrentFace() {
    // Without focus no click or press is kept, so the face never stays pressed after focus moves
    // away.
    if (!hasFocus()) {
        clicked_ = false;
        mouseDown_ = false;
    }
    if (!isEnabled()) {
        disabled_ = true;
        clicked_ = mouseDown_ = hover_ = false;
    } else {
        disabled_ = false;
    }
    // Order matters here. After a release over the button (clicked, not down, hovering) the face
    // is Hover; once the mouse leaves it becomes Clicked until focus goes.
    if (clicked_ && mouseDown_)
        return Face::Pressed;
    if (clicked_ && !mouseDown_ && !hover_)
        return Face::Clicked;
    if (hover_ && !mouseDown_)
        return Face::Hover;
    if (disabled_)
        return Face::Disabled;
    return Face::Normal;
}

int CPictureButton::FaceId(Face face) const {
    switch (face) {
    case Face::Pressed:
        return pressedId_;
    case Face::Hover:
        return hoverId_;
    case Face::Clicked:
        return clickedId_;
    case Face::Disabled:
        return disabledId_;
    default:
        return normalId_;
    }
}

void CPictureButton::paintEvent(QPaintEvent*) {
    const Face face = CurrentFace();
    int offset = 0;
    if (stripMode_) {
        // Indexed in the Face enum's order, this gives each state's slot in the strip. With a
        // width of 40, Hover starts at 40 and Disabled at 120.
        const int slot[] = {0, 2, 1, 0, 3}; // Normal, Pressed, Hover, Clicked, Disabled
        offset = slot[static_cast<int>(face)] * stripWidth_;
    }
    const QPixmap& current = bitmaps_.Resource(FaceId(face));
    if (current.isNull())
        return;
    QPixmap piece = current.copy(offset, 0, stripMode_ && stripWidth_ > 0 ? stripWidth_ : current.width(),
                                 current.height());
    if (transparent_) {
        const QImage image = piece.toImage();
        // With colour 0 the key is the top-left pixel of the cut piece. 0xFF00FF gives red 255,
        // green 0, blue 255.
        const QColor colour = transparentColour_ == 0
                                  ? image.pixelColor(0, 0)
                                  : QColor((transparentColour_ >> 16) & 0xFF,
                                           (transparentColour_ >> 8) & 0xFF, transparentColour_ & 0xFF);
        piece.setMask(QBitmap::fromImage(image.createMaskFromColor(colour.rgb(), Qt::MaskInColor)));
    }
    QPainter p(this);
    p.drawPixmap(0, 0, piece);
}

void CPictureButton::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CPictureButton::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CPictureButton::mousePressEvent(QMouseEvent* event) {
    // Only the left button changes the face, and a release leaves clicked set.
    if (event->button() == Qt::LeftButton) {
        mouseDown_ = true;
        clicked_ = true;
    }
    QAbstractButton::mousePressEvent(event);
}

void CPictureButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        mouseDown_ = false;
        clicked_ = true;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void CPictureButton::focusOutEvent(QFocusEvent* event) {
    clicked_ = false;
    mouseDown_ = false;
    QAbstractButton::focusOutEvent(event);
}

void CPictureButton::changeEvent(QEvent* event) {
    // Disabling clears every flag and repaints at once.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        clicked_ = mouseDown_ = hover_ = false;
        update();
    }
    QAbstractButton::changeEvent(event);
}
