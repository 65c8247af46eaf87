import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { formatSpeed } from '../../lib/format';

const HEIGHT = 220;

// An area chart of the last traffic samples, download and upload.
export function SpeedChart({ down, up }: { down: number[]; up: number[] }) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = box.current!;
    // The canvas takes no CSS variables: greys that read on both colour modes.
    const axis = { stroke: '#8a9aab', grid: { stroke: 'rgba(138,154,171,0.25)' }, ticks: { stroke: 'rgba(138,154,171,0.25)' } };
    chart.current = new uPlot(
      {
        width: Math.max(el.clientWidth, 200),
        height: HEIGHT,
        legend: { show: true, live: false },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: false } },
        axes: [{ ...axis, show: false }, { ...axis, size: 80, values: (_u, ticks) => ticks.map(formatSpeed) }],
        series: [
          { label: 'Sample' },
          { label: 'Download', stroke: '#00a6d6', fill: 'rgba(0,166,214,0.18)', width: 2, value: (_u, v) => formatSpeed(v ?? 0) },
          { label: 'Upload', stroke: '#8b5cf6', fill: 'rgba(139,92,246,0.15)', width: 2, value: (_u, v) => formatSpeed(v ?? 0) },
        ],
      },
      [[], [], []],
      el,
    );
    const resize = new ResizeObserver(() => chart.current?.setSize({ width: Math.max(el.clientWidth, 200), height: HEIGHT }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      chart.current?.destroy();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    chart.current?.setData([down.map((_, i) => i), down, up]);
  }, [down, up]);

  return (
    <section class="card">
      <h2>Network Speed</h2>
      <div ref={box} class="chart" />
    </section>
  );
}
