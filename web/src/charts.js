// The two charts of the selected instrument: its newest spectrum-like band set as bars, and the
// chosen value over the last minutes as a line.
import uPlot from 'uplot';

const HEIGHT = 220;

function widthOf(box) {
  return Math.max(200, box.clientWidth - 8);
}

export class Charts {
  constructor(spectrumBox, trendBox) {
    this.spectrumBox = spectrumBox;
    this.trendBox = trendBox;
    this.bands = [];
    const bars = uPlot.paths.bars({ size: [0.8, 40] });
    this.spectrum = new uPlot(
      {
        width: widthOf(spectrumBox),
        height: HEIGHT,
        legend: { show: false },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] } },
        axes: [
          {
            values: (u, splits) => splits.map((x) => this.bands[Math.round(x)] ?? ''),
          },
          {},
        ],
        series: [{}, { label: 'value', stroke: '#2a6f97', fill: '#2a6f9788', paths: bars, points: { show: false } }],
      },
      [[], []],
      spectrumBox,
    );
    this.trend = new uPlot(
      {
        width: widthOf(trendBox),
        height: HEIGHT,
        legend: { show: false },
        series: [{}, { label: 'value', stroke: '#b5452f', width: 1.5, spanGaps: false, points: { show: false } }],
      },
      [[], []],
      trendBox,
    );
    window.addEventListener('resize', () => this.resize());
  }

  resize() {
    this.spectrum.setSize({ width: widthOf(this.spectrumBox), height: HEIGHT });
    this.trend.setSize({ width: widthOf(this.trendBox), height: HEIGHT });
  }

  showSpectrum(set) {
    if (!set) {
      this.bands = [];
      this.spectrum.setData([[], []]);
      return;
    }
    this.bands = set.bands;
    const xs = set.values.map((_, k) => k);
    const ys = set.values.map((v) => (v === null ? null : Number(v)));
    this.spectrum.setData([xs, ys]);
  }

  showTrend(trend) {
    this.trend.setData(trend ? [trend.times, trend.values] : [[], []]);
  }
}
