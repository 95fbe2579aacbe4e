#pragma once

#include <QWidget>

// A horizontal percentage bar, black on white with a thin border and the
// percentage written in its middle.
class PercentGauge : public QWidget
{
    Q_OBJECT
public:
    explicit PercentGauge(QWidget *parent = nullptr);
    int progress() const { return m_progress; }
    void setProgress(int percent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_progress = 0;
};
